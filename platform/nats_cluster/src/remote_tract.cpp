#include "remote_tract.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "calm_nest/log.h"
#include "calm_nest/modbus_exception.h"
#include "register_frames.h"

namespace calm_nest::nats_cluster {

namespace {

constexpr const char* kOwnerSuffix = "o";
constexpr size_t kKeptHead = 8;

std::string Hex(const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text.push_back(kDigits[data[i] >> 4]);
    text.push_back(kDigits[data[i] & 0x0F]);
  }
  return text;
}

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

uint32_t NowSeconds() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

std::string DeviceSubject(const DeviceId& device) {
  return "calmnest.device." + Hex(device.bytes.data(), device.bytes.size());
}

RemoteTract::RemoteTract(std::shared_ptr<NatsLink> link, const DeviceId& device,
                         ClientConnectInfo info, std::string client_ip, std::string node,
                         std::function<void()> on_gone)
    : m_link(std::move(link)),
      m_device(device),
      m_info(std::move(info)),
      m_modbus(m_info.protocol == kModbusTcpProtocol),
      m_subject(DeviceSubject(device)),
      m_headers{{kOpHeader, kOpFrame},
                {kClientHeader, Hex(m_info.client_key.data(), m_info.client_key.size()) + ":" +
                                    std::to_string(m_info.request_id) + ":" +
                                    std::to_string(m_info.auth_word) + ":" +
                                    std::to_string(m_info.echo_word)},
                {kProtocolHeader, m_info.protocol},
                {kIpHeader, client_ip + "@" + node}},
      m_on_gone(std::move(on_gone)),
      m_framer(m_modbus) {}

bool RemoteTract::Start() {
  natsInbox* inbox = nullptr;
  if (natsInbox_Create(&inbox) != NATS_OK) return false;
  m_inbox = inbox;
  natsInbox_Destroy(inbox);
  m_headers.emplace_back(kSessionHeader, m_inbox);
  std::weak_ptr<RemoteTract> weak = weak_from_this();
  m_subscription = Subscription::Open(m_link->Get(), m_inbox + ".*", [weak](natsMsg* message) {
    if (auto self = weak.lock()) self->OnMessage(message);
  });
  if (!m_subscription) return false;
  m_info.connection->SetCallbacks(
      [weak] {
        if (auto self = weak.lock()) self->OnReadable();
      },
      [weak] {
        if (auto self = weak.lock()) self->OnGone();
      },
      nullptr, nullptr, nullptr);
  // What the client sent right after its admission is already waiting.
  OnReadable();
  return true;
}

void RemoteTract::Close() {
  if (m_info.connection) m_info.connection->Close();
}

void RemoteTract::OnReadable() {
  const std::vector<uint8_t> bytes = m_info.connection->ReadAll();
  if (bytes.empty()) return;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> frames;
  {
    std::lock_guard lock(m_mutex);
    if (m_gone) return;
    for (auto& frame : m_framer.Push(bytes.data(), bytes.size())) {
      const uint64_t number = ++m_next_frame;
      // The head is all a refusal repeats.
      m_sent.emplace(
          number,
          std::vector<uint8_t>(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                  frame.size(), kKeptHead))));
      m_sent_order.push_back(number);
      if (m_sent_order.size() > kMaxFramesInFlight) {
        m_sent.erase(m_sent_order.front());
        m_sent_order.pop_front();
      }
      if (const auto id = FrameId(m_modbus, frame.data(), frame.size())) {
        m_waiting.push_back({number, *id, std::chrono::steady_clock::now()});
        if (m_waiting.size() > kMaxFramesInFlight) m_waiting.pop_front();
      }
      frames.emplace_back(number, std::move(frame));
    }
  }
  for (const auto& [number, frame] : frames) {
    if (!m_link->PublishNow(m_subject, m_inbox + "." + std::to_string(number), m_headers,
                            frame.data(), frame.size())) {
      // NATS is unreachable: the client hears what it hears while its device is away, once.
      {
        std::lock_guard lock(m_mutex);
        ForgetFrameLocked(number);
      }
      const auto answer = DeviceAwayAnswer(m_modbus, frame, m_device, m_info.request_id,
                                           m_info.echo_word, m_info.auth_word, NowSeconds());
      if (!answer.empty()) m_info.connection->Write(answer);
    }
  }
}

void RemoteTract::OnGone() {
  {
    std::lock_guard lock(m_mutex);
    if (m_gone) return;
    m_gone = true;
  }
  m_link->Publish(m_subject, {}, {{kOpHeader, kOpClose}, {kSessionHeader, m_inbox}}, nullptr, 0);
  m_subscription.reset();
  if (m_on_gone) m_on_gone();
}

void RemoteTract::OnMessage(natsMsg* message) {
  const std::string subject = natsMsg_GetSubject(message);
  const std::string suffix = subject.substr(subject.rfind('.') + 1);
  if (suffix == kOwnerSuffix) {
    if (HeaderValue(message, kOpHeader) == kOpClose) {
      m_info.connection->Close();
      return;
    }
    const auto* data = reinterpret_cast<const uint8_t*>(natsMsg_GetData(message));
    const int size = natsMsg_GetDataLength(message);
    if (data == nullptr || size <= 0) return;
    {
      std::lock_guard lock(m_mutex);
      TunnelFramer answers(m_modbus);
      for (const auto& frame : answers.Push(data, static_cast<size_t>(size))) {
        AnsweredLocked(frame.data(), frame.size());
      }
    }
    m_info.connection->Write(data, static_cast<size_t>(size));
    return;
  }
  if (!natsMsg_IsNoResponders(message)) return;
  std::vector<uint8_t> frame;
  {
    std::lock_guard lock(m_mutex);
    const uint64_t number = std::strtoull(suffix.c_str(), nullptr, 10);
    const auto found = m_sent.find(number);
    if (found == m_sent.end()) return;
    frame = std::move(found->second);
    m_sent.erase(found);
    for (auto waiting = m_waiting.begin(); waiting != m_waiting.end(); ++waiting) {
      if (waiting->number == number) {
        m_waiting.erase(waiting);
        break;
      }
    }
  }
  const auto answer = DeviceAwayAnswer(m_modbus, frame, m_device, m_info.request_id,
                                       m_info.echo_word, m_info.auth_word, NowSeconds());
  if (!answer.empty()) m_info.connection->Write(answer);
}

}  // namespace calm_nest::nats_cluster

namespace calm_nest::nats_cluster {

void RemoteTract::ForgetFrameLocked(uint64_t number) {
  m_sent.erase(number);
  for (auto waiting = m_waiting.begin(); waiting != m_waiting.end(); ++waiting) {
    if (waiting->number == number) {
      m_waiting.erase(waiting);
      return;
    }
  }
}

void RemoteTract::AnsweredLocked(const uint8_t* frame, size_t size) {
  const auto id = FrameId(m_modbus, frame, size);
  if (!id) return;
  for (auto waiting = m_waiting.begin(); waiting != m_waiting.end(); ++waiting) {
    if (waiting->id == *id) {
      m_sent.erase(waiting->number);
      m_waiting.erase(waiting);
      return;
    }
  }
  // The owner's device-away answer carries the admission's id and stands for the newest request,
  // as the client reads it.
  if (!m_modbus && size > kCalmnestFunctionOffset &&
      frame[kCalmnestFunctionOffset] == kCalmnestDeviceAway && !m_waiting.empty()) {
    m_sent.erase(m_waiting.back().number);
    m_waiting.pop_back();
  }
}

void RemoteTract::ExpireWaiting(std::chrono::steady_clock::time_point now,
                                std::chrono::steady_clock::duration timeout) {
  std::vector<std::vector<uint8_t>> answers;
  {
    std::lock_guard lock(m_mutex);
    while (!m_waiting.empty() && now - m_waiting.front().sent >= timeout) {
      const Waiting expired = m_waiting.front();
      m_waiting.pop_front();
      const auto head = m_sent.find(expired.number);
      if (m_modbus) {
        if (head != m_sent.end()) {
          if (const auto request =
                  ReadModbusRequestHead(head->second.data(), head->second.size())) {
            answers.push_back(BuildModbusException(*request, kModbusGatewayTargetFailed));
          }
        }
      } else {
        answers.push_back(calmnest_protocol::BuildDeviceAwayAnswer(
            expired.id, m_info.echo_word, m_info.auth_word, m_device, NowSeconds()));
      }
      if (head != m_sent.end()) m_sent.erase(head);
    }
  }
  for (const auto& answer : answers) m_info.connection->Write(answer);
}

}  // namespace calm_nest::nats_cluster
