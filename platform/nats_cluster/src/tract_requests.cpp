#include "tract_requests.h"

#include <algorithm>
#include <optional>

#include "calm_nest/modbus_exception.h"
#include "register_frames.h"

namespace calm_nest::nats_cluster {

namespace {

constexpr size_t kIdOffset = 0;
constexpr size_t kCalmnestFunctionOffset = 25;
constexpr uint8_t kCalmnestDeviceAway = 102;

// The id a client matches an answer by: the Calmnest request id (u32, little-endian) or the Modbus
// transaction id (u16, big-endian); nothing for a frame too short to hold it.
std::optional<uint32_t> FrameId(bool modbus, const uint8_t* frame, size_t size) {
  if (modbus) {
    if (size < kIdOffset + 2) return std::nullopt;
    return static_cast<uint32_t>(frame[kIdOffset] << 8 | frame[kIdOffset + 1]);
  }
  if (size < kIdOffset + 4) return std::nullopt;
  return static_cast<uint32_t>(frame[kIdOffset]) |
         static_cast<uint32_t>(frame[kIdOffset + 1]) << 8 |
         static_cast<uint32_t>(frame[kIdOffset + 2]) << 16 |
         static_cast<uint32_t>(frame[kIdOffset + 3]) << 24;
}

template <typename Requests>
auto OldestWithId(Requests& requests, uint32_t id) {
  return std::find_if(requests.begin(), requests.end(),
                      [id](const auto& request) { return request.id == id; });
}

}  // namespace

TractRequests::TractRequests(bool modbus, bool modbus_refusals, const DeviceId& device,
                             const ClientConnectInfo& info, Publish publish)
    : m_modbus(modbus),
      m_silent(modbus && !modbus_refusals),
      m_device(device),
      m_connection(info.connection),
      m_request_id(info.request_id),
      m_auth_word(info.auth_word),
      m_echo_word(info.echo_word),
      m_publish(std::move(publish)),
      m_framer(modbus) {}

void TractRequests::OnClientBytes(const std::vector<uint8_t>& bytes, Clock::time_point now) {
  if (bytes.empty()) return;
  std::vector<Batch> batches;
  std::vector<std::vector<uint8_t>> busy;
  bool lost = false;
  {
    std::lock_guard lock(m_mutex);
    if (m_stopped) return;
    const bool lost_before = m_framer.Lost();
    auto frames = m_framer.Push(bytes.data(), bytes.size());
    lost = m_framer.Lost() && !lost_before;
    for (auto& frame : frames) {
      const auto id = FrameId(m_modbus, frame.data(), frame.size());
      if (m_modbus && id && m_waiting.size() >= kMaxFramesInFlight) {
        // So many answers outstanding: the request is not sent, and the client hears at once that
        // the device is busy, as from the owner's dispatcher when every transaction id waits. Its
        // answer would otherwise find no request on the books and be dropped.
        if (const auto head = ReadModbusRequestHead(frame.data(), frame.size())) {
          busy.push_back(BuildModbusException(*head, kModbusServerDeviceBusy));
        }
        continue;
      }
      if (batches.empty() || batches.back().frames >= kMaxBatchFrames ||
          batches.back().bytes.size() + frame.size() > kMaxBatchBytes) {
        batches.push_back(Batch{m_next_frame + 1, 0, {}});
      }
      Batch& batch = batches.back();
      const uint64_t number = ++m_next_frame;
      m_sent.emplace(
          number, Sent{std::vector<uint8_t>(frame.begin(),
                                            frame.begin() + static_cast<std::ptrdiff_t>(
                                                                std::min(frame.size(), kKeptHead))),
                       batch.first});
      m_sent_order.push_back(number);
      if (m_sent_order.size() > kMaxFramesInFlight) {
        m_sent.erase(m_sent_order.front());
        m_sent_order.pop_front();
      }
      if (id) {
        Request request{number, *id, now};
        request.head_size = std::min(frame.size(), kKeptHead);
        std::copy_n(frame.begin(), request.head_size, request.head.begin());
        m_waiting.push_back(request);
        // A Calmnest answer no request waits for still reaches the client.
        if (m_waiting.size() > kMaxFramesInFlight) m_waiting.pop_front();
      }
      batch.bytes.insert(batch.bytes.end(), frame.begin(), frame.end());
      ++batch.frames;
    }
  }
  WriteRefusals(busy);
  for (const Batch& batch : batches) {
    if (m_publish(batch.first, batch.bytes)) continue;
    // NATS is unreachable: the client hears what it hears while its device is away, and this
    // refusal is each request's only answer.
    std::vector<std::vector<uint8_t>> answers;
    {
      std::lock_guard lock(m_mutex);
      answers = RefuseBatchLocked(batch.first);
    }
    WriteRefusals(answers);
  }
  // Modbus TCP cannot be resynchronised after a bad header: the client goes, once the frames
  // before it are on their way. Its disconnection ends the tract as any other would.
  if (lost) m_connection->Close();
}

std::vector<std::vector<uint8_t>> TractRequests::RefuseBatchLocked(uint64_t batch) {
  std::vector<std::vector<uint8_t>> answers;
  const uint32_t now = NowSeconds();
  // A batch's frames have consecutive numbers; some may be off the books already (forgotten as
  // too old), so the whole range is looked at.
  for (uint64_t number = batch; number < batch + kMaxBatchFrames && number <= m_next_frame;
       ++number) {
    const auto found = m_sent.find(number);
    if (found == m_sent.end()) continue;
    if (found->second.batch != batch) break;
    // Nobody received the frame, so no answer of the owner can follow this one.
    auto answer = DeviceAwayAnswer(m_modbus, found->second.head, m_device, m_request_id,
                                   m_echo_word, m_auth_word, now);
    m_sent.erase(found);
    RemoveWaitingLocked(number);
    if (!answer.empty()) answers.push_back(std::move(answer));
  }
  return answers;
}

void TractRequests::OnOwnerAnswer(const uint8_t* data, size_t size) {
  std::vector<uint8_t> passed;
  {
    std::lock_guard lock(m_mutex);
    TunnelFramer answers(m_modbus);
    for (const auto& frame : answers.Push(data, size)) {
      if (AcceptAnswerLocked(frame.data(), frame.size())) {
        passed.insert(passed.end(), frame.begin(), frame.end());
      }
    }
  }
  if (!passed.empty()) m_connection->Write(passed);
}

void TractRequests::OnNoResponders(uint64_t batch) {
  std::vector<std::vector<uint8_t>> answers;
  {
    std::lock_guard lock(m_mutex);
    answers = RefuseBatchLocked(batch);
  }
  WriteRefusals(answers);
}

size_t TractRequests::RefuseWaiting(Clock::time_point at, bool reached) {
  std::vector<std::vector<uint8_t>> answers;
  {
    std::lock_guard lock(m_mutex);
    if (m_stopped) return 0;
    const uint32_t now = NowSeconds();
    for (Request waiting : m_waiting) {
      const auto head = m_sent.find(waiting.number);
      std::vector<uint8_t> answer;
      if (!m_modbus) {
        // Under the request's own id, as when it waited too long.
        answer = calmnest_protocol::BuildDeviceAwayAnswer(waiting.id, m_echo_word, m_auth_word,
                                                          m_device, now);
      } else if (!reached) {
        answer = DeviceAwayAnswer(true, waiting.Head(), m_device, m_request_id, m_echo_word,
                                  m_auth_word, now);
      } else if (const auto request =
                     ReadModbusRequestHead(waiting.head.data(), waiting.head_size)) {
        answer = BuildModbusException(*request, kModbusGatewayTargetFailed);
      }
      if (head != m_sent.end()) m_sent.erase(head);
      if (answer.empty()) continue;
      answers.push_back(std::move(answer));
      // An answer that crossed the release on its way (another owner's, say) is dropped.
      waiting.at = at;
      m_refused.push_back(waiting);
      if (m_refused.size() > kMaxFramesInFlight) m_refused.pop_front();
    }
    m_waiting.clear();
  }
  WriteRefusals(answers);
  return answers.size();
}

void TractRequests::ExpireWaiting(Clock::time_point now, Clock::duration timeout) {
  std::vector<std::vector<uint8_t>> answers;
  {
    std::lock_guard lock(m_mutex);
    while (!m_refused.empty() && now - m_refused.front().at >= timeout) m_refused.pop_front();
    while (!m_waiting.empty() && now - m_waiting.front().at >= timeout) {
      Request expired = m_waiting.front();
      m_waiting.pop_front();
      const auto head = m_sent.find(expired.number);
      std::vector<uint8_t> answer;
      if (!m_modbus) {
        answer = calmnest_protocol::BuildDeviceAwayAnswer(expired.id, m_echo_word, m_auth_word,
                                                          m_device, NowSeconds());
      } else if (const auto request =
                     ReadModbusRequestHead(expired.head.data(), expired.head_size)) {
        answer = BuildModbusException(*request, kModbusGatewayTargetFailed);
      }
      if (head != m_sent.end()) m_sent.erase(head);
      if (answer.empty()) continue;
      answers.push_back(std::move(answer));
      // The frame reached the owner, whose answer may still come: it is dropped.
      expired.at = now;
      m_refused.push_back(expired);
      if (m_refused.size() > kMaxFramesInFlight) m_refused.pop_front();
    }
  }
  WriteRefusals(answers);
}

bool TractRequests::AcceptAnswerLocked(const uint8_t* frame, size_t size) {
  const auto id = FrameId(m_modbus, frame, size);
  if (!id) return true;
  const auto waiting = OldestWithId(m_waiting, *id);
  const auto refused = OldestWithId(m_refused, *id);
  if (refused != m_refused.end() &&
      (waiting == m_waiting.end() || refused->number < waiting->number)) {
    m_refused.erase(refused);
    return false;
  }
  if (waiting != m_waiting.end()) {
    m_sent.erase(waiting->number);
    m_waiting.erase(waiting);
    return true;
  }
  // A Modbus answer no request waits for would be taken by the client for its next request under
  // that transaction id; the owner's dispatcher answers each request once, so it is a stray.
  if (m_modbus) return false;
  // The owner's device-away answer carries the admission's id and stands for the newest request,
  // as the client reads it.
  if (size > kCalmnestFunctionOffset && frame[kCalmnestFunctionOffset] == kCalmnestDeviceAway) {
    const bool newest_refused =
        !m_refused.empty() &&
        (m_waiting.empty() || m_refused.back().number > m_waiting.back().number);
    if (newest_refused) {
      m_refused.pop_back();
      return false;
    }
    if (!m_waiting.empty()) {
      m_sent.erase(m_waiting.back().number);
      m_waiting.pop_back();
    }
  }
  return true;
}

bool TractRequests::RemoveWaitingLocked(uint64_t number) {
  for (auto waiting = m_waiting.begin(); waiting != m_waiting.end(); ++waiting) {
    if (waiting->number == number) {
      m_waiting.erase(waiting);
      return true;
    }
  }
  return false;
}

void TractRequests::WriteRefusals(const std::vector<std::vector<uint8_t>>& answers) {
  if (m_silent) return;
  for (const auto& answer : answers) m_connection->Write(answer);
}

uint32_t TractRequests::NowSeconds() const {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

void TractRequests::Stop() {
  std::lock_guard lock(m_mutex);
  m_stopped = true;
}

}  // namespace calm_nest::nats_cluster
