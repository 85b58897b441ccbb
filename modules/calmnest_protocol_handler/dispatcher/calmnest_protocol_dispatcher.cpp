#include "calmnest_protocol_dispatcher.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <future>

#include "calm_nest/globals.h"
#include "calm_nest/log.h"
#include "calm_nest/log_limiter.h"
#include "calm_nest/one_shot_timer.h"
#include "calmnest_frame.h"

namespace calm_nest::calmnest_protocol {

namespace {

constexpr uint32_t kFirstRequestCounter = 2000;
constexpr uint32_t kLastRequestId = 0xFFFFFFFF;
constexpr uint64_t kInternalClientId = ~uint64_t{0};
constexpr uint64_t kStatisticsPeriodMs = 10000;
constexpr double kStatisticsWindowSeconds = 10.0;
// A poll is also sent at once on connect when polls are this far apart.
constexpr uint32_t kImmediatePollAbove = 300;
constexpr uint32_t kRetryDivisor = 5;
// Requests one client (or the dispatcher itself) may have waiting for the device. A device that
// never answers keeps what it was sent until it or the client goes away; this bounds how much that
// can be.
constexpr uint32_t kMaxPendingPerClient = 1024;
constexpr double kFitsMargin = 0.85;
// The read planner needs room for two registers in a frame.
constexpr uint32_t kMinFrameBudget = 2;

uint32_t NowSeconds() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

uint64_t NowMilliseconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// The drain timer never asks for less than this, so a bucket a hair short of its head request
// does not spin the timer service.
constexpr uint64_t kMinPacingDelayMs = 1;

// Register calls send their frames under client ids of their own, which no client id reaches.
constexpr uint64_t kRegisterCallBit = uint64_t{1} << 63;

bool IsRegisterCall(uint64_t client_id) {
  return (client_id & kRegisterCallBit) != 0 && client_id != kInternalClientId;
}

bool IsClientFacing(uint64_t client_id) {
  return client_id != 0 && client_id != kInternalClientId && !IsRegisterCall(client_id);
}

std::vector<uint16_t> SortedDistinct(std::vector<uint16_t> addresses) {
  std::sort(addresses.begin(), addresses.end());
  // std::unique removes only neighbouring duplicates, which is why the list is sorted first.
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  return addresses;
}

// The registers of one register call frame: a frame the pacing bucket can never pay for would only
// be refused.
uint32_t FrameBudget(const CalmnestSettings& settings) {
  return std::max(kMinFrameBudget, std::min(settings.block_max_size, settings.max_regs_for_req));
}

ClientDate InternalClient() {
  ClientDate client;
  client.client_id = kInternalClientId;
  client.request_id = kInternalRequestId;
  client.echo_word = kInternalEchoWord;
  return client;
}

}  // namespace

CalmnestProtocolDispatcher::CalmnestProtocolDispatcher()
    : m_steady_now([] { return Clock::now(); }),
      m_wall_ms(NowMilliseconds),
      m_request_counter(kFirstRequestCounter) {
  // The cache works with the default lifetime until LoadConfig replaces it on the first device
  // connection.
  m_cache.SetLifetime(std::chrono::milliseconds(m_settings.cache_lifetime_ms));
}

CalmnestProtocolDispatcher::~CalmnestProtocolDispatcher() {
  StopReceiving();
  std::unordered_map<uint64_t, RegisterCall> calls;
  {
    std::lock_guard lock(m_request_mutex);
    StopTimersLocked();
    calls.swap(m_calls);
  }
  for (auto& [id, call] : calls) CompleteCall(std::move(call), RegisterFreshness::DeviceAway);
}

void CalmnestProtocolDispatcher::SetClocks(std::function<Clock::time_point()> steady,
                                           std::function<uint64_t()> wall_ms) {
  // The clock is passed on before it is moved from below; in the other order SetClock would
  // receive a moved-from function. No lock is taken here, so set the clocks before other threads
  // use the dispatcher.
  SetClock(steady);
  m_steady_now = std::move(steady);
  m_wall_ms = std::move(wall_ms);
}

DispatcherCounters CalmnestProtocolDispatcher::GetCounters() {
  DispatcherCounters counters;
  counters.requests_relayed = m_counters.requests_relayed.load();
  counters.cache_hits = m_counters.cache_hits.load();
  counters.device_requests = m_counters.device_requests.load();
  counters.held_back = m_counters.held_back.load();
  counters.paced = m_counters.paced.load();
  counters.refused = m_counters.refused.load();
  counters.abandoned = m_counters.abandoned.load();
  counters.latency = m_latency.Snapshot();
  return counters;
}

std::weak_ptr<CalmnestProtocolDispatcher> CalmnestProtocolDispatcher::WeakSelf() {
  // Timers and posted tasks capture this instead of a strong reference, so a task still waiting
  // does not keep the dispatcher alive and does nothing once it is gone.
  return weak_from_this();
}

uint32_t CalmnestProtocolDispatcher::NextRequestIdLocked() {
  const uint32_t id = ++m_request_counter;
  // After 0xFFFFFFFF has been given out the counter returns to 2000, so the next id is 2001 and
  // the low ids are not reused by the wrap.
  if (id == kLastRequestId) m_request_counter = kFirstRequestCounter;
  return id;
}

// Gives back the id just taken, also right after the counter wrapped.
void CalmnestProtocolDispatcher::ReleaseRequestIdLocked() {
  // Only the newest id can be given back, and only while the lock has been held since it was
  // taken. If the last id was 0xFFFFFFFF the counter now reads 2000; setting it to 0xFFFFFFFE
  // makes the next call return 0xFFFFFFFF again.
  m_request_counter =
      m_request_counter == kFirstRequestCounter ? kLastRequestId - 1 : m_request_counter - 1;
}

bool CalmnestProtocolDispatcher::InsertPendingLocked(uint32_t id, const PendingRequest& request,
                                                     bool capped) {
  if (m_pending.count(id) != 0) return true;  // an entry under that id stays as it is
  uint32_t& count = m_pending_counts[request.client_id];
  if (capped && count >= kMaxPendingPerClient) {
    if (!m_pending_full_reported) {
      CALM_LOG(kLogWarning, std::to_string(count) + " requests wait for the device " +
                                m_device_label + "; more are refused until it answers");
      m_pending_full_reported = true;
    }
    return false;
  }
  ++count;
  const auto inserted = m_pending.emplace(id, request).first;
  if (inserted->second.taken_at == Clock::time_point{}) inserted->second.taken_at = m_steady_now();
  return true;
}

// Looks up and removes in one step under the lock, so when an answer, a refusal and a disconnect
// compete for a request, just one of them gets the entry and the others see nullopt.
std::optional<CalmnestProtocolDispatcher::PendingRequest>
CalmnestProtocolDispatcher::TakePendingLocked(uint32_t id) {
  const auto found = m_pending.find(id);
  if (found == m_pending.end()) return std::nullopt;
  const PendingRequest request = found->second;
  m_pending.erase(found);
  const auto count = m_pending_counts.find(request.client_id);
  // A count that reaches zero is erased, so clients that have gone quiet leave nothing behind in
  // the map.
  if (count != m_pending_counts.end() && --count->second == 0) m_pending_counts.erase(count);
  // Any freed entry re-arms the cap warning, whichever client it belonged to; until then the
  // warning is written once.
  m_pending_full_reported = false;
  return request;
}

HandleResult CalmnestProtocolDispatcher::HandleClientData(ClientDate client, Span<uint8_t> block,
                                                          AsyncHandleResult status) {
  if (status != AsyncHandleResult::Ok) {
    CALM_LOG(kLogError, "Клиент прислал ошибку. AsyncHandleResult = " +
                            std::to_string(static_cast<uint32_t>(status)));
    return HandleResult::Success;
  }
  if (block.size < kMinFrameSize) {
    CALM_LOG(kLogDebug, "A client frame shorter than a Calmnest frame is ignored");
    return HandleResult::Success;
  }
  std::vector<uint8_t> copy;
  // The id and the function code are rewritten in place further on, so a read-only block needs a
  // copy. The copy lives only for this call, which is enough because a queued or held-back request
  // stores its own bytes.
  if (!block.writable) {
    copy.assign(block.data, block.data + block.size);
    block = {copy.data(), copy.size(), true};
  }
  const uint32_t request_id = ReadU32(block.data + kRequestIdOffset);
  ++m_counters.requests_relayed;
  if (IsServerDisconnected()) return HandleRequestToDisconnectedServer(client);
  return HandleRequest(request_id, client, block, status, false).second;
}

std::pair<uint32_t, HandleResult> CalmnestProtocolDispatcher::HandleRequest(
    uint32_t client_request_id, const ClientDate& client, Span<uint8_t> block,
    AsyncHandleResult status, bool internal) {
  internal = internal || client.client_id == kInternalClientId;
  const bool client_read = block.data[kFunctionCodeOffset] == kClientReadCode;
  // A held-back read is retried from the bytes as they arrived.
  std::vector<uint8_t> arrival;
  if (client_read && !internal) arrival.assign(block.data, block.data + block.size);

  std::unique_lock lock(m_request_mutex);
  uint32_t id = NextRequestIdLocked();
  if (!InsertPendingLocked(id, {client.client_id, client_request_id, 0}, true)) {
    ReleaseRequestIdLocked();
    lock.unlock();
    // Over the cap a client hears what it would hear with the device away, under the refused
    // request's own id; internal requests have nobody to tell.
    if (!internal && IsClientFacing(client.client_id)) PostRefusal(client, client_request_id);
    if (IsRegisterCall(client.client_id)) {
      FailCallFrame(client.client_id, RegisterFreshness::NotDelivered);
    }
    return {id, HandleResult::Success};
  }
  WriteU32(block.data + kRequestIdOffset, id);

  std::vector<RegisterRange> ranges;
  uint32_t register_total = 0;
  if (client_read) {
    block.data[kFunctionCodeOffset] = kDeviceReadCode;
    if (block.size > kMinReadWithRanges) ranges = ParseReadRanges(block);
    bool adopted = false;
    for (const RegisterRange& range : ranges) {
      register_total += range.count;
      m_pending[id].register_total += range.count;
      if (internal || adopted) continue;
      // A retry of this client's own held-back read goes out under the id it was registered with.
      // While that id still waits for its own answer it is not taken over: the two requests would
      // share one answer and the client would never hear back on the second.
      const auto own = m_registry.FindOwn(client.client_id, range);
      if (!own || *own == id || m_pending.count(*own) != 0) continue;
      ReleaseRequestIdLocked();
      TakePendingLocked(id);
      id = *own;
      InsertPendingLocked(id, {client.client_id, client_request_id, 0}, false);
      m_pending[id].register_total += range.count;
      WriteU32(block.data + kRequestIdOffset, id);
      adopted = true;
    }
  } else if (block.data[kFunctionCodeOffset] == kClientWriteCode) {
    block.data[kFunctionCodeOffset] = kDeviceWriteCode;
  }

  // A read without ranges travels like any other frame: there is nothing to cache or hold back.
  if (!ranges.empty() && !internal) {
    if (auto cached = m_cache.LookupAll(ranges, m_steady_now())) {
      auto answer = BuildCachedAnswer(id, ReadU16(block.data + kEchoWordOffset),
                                      DeviceId::FromBytes(block.data + kDeviceIdOffset), *cached);
      if (!answer.empty()) {
        lock.unlock();
        ++m_counters.cache_hits;
        SendCashedResponse(std::move(answer));
        return {id, HandleResult::Success};
      }
    }
    // A held-back read is answered from the cache once the read it waits for is answered; with
    // no cache, holding it back would only delay it (and, under a flood of one range, keep it
    // waiting behind ever newer reads), since it goes to the device in any case. A read is held
    // back only behind a request still on its way, never behind its own id.
    const auto on_its_way = [&](uint32_t other) {
      return other != id && m_pending.count(other) != 0;
    };
    if (m_cache.Lifetime().count() > 0 &&
        m_registry.Check(client.client_id, id, ranges, m_device_label, m_wall_ms(),
                         m_settings.registry_window_ms, on_its_way)) {
      TakePendingLocked(id);
      lock.unlock();
      ++m_counters.held_back;
      ScheduleRetry(client_request_id, client, std::move(arrival), status, internal);
      return {id, HandleResult::Success};
    }
  }
  const std::string label = m_device_label;
  lock.unlock();

  PacedRequest request;
  request.id = id;
  request.client_request_id = client_request_id;
  request.client = client;
  request.internal = internal;
  request.register_total = register_total;
  request.status = status;
  return {id, Pace(label, std::move(request), block)};
}

HandleResult CalmnestProtocolDispatcher::Pace(const std::string& label, PacedRequest request,
                                              Span<uint8_t> block) {
  CalmnestSettings settings;
  {
    // The settings are fixed once applied; read them before the pacing lock so the two locks never
    // meet.
    std::lock_guard lock(m_request_mutex);
    settings = m_settings;
  }
  PacingLane::Verdict verdict = PacingLane::Verdict::SendNow;
  std::optional<Clock::duration> arm_after;
  std::optional<PacedRequest> displaced;
  bool warn = false;
  uint64_t suppressed = 0;
  const uint64_t client_id = request.client.client_id;
  const uint32_t id = request.id;
  {
    std::lock_guard lock(m_pacing_mutex);
    const auto now = m_steady_now();
    auto& lane = m_lanes[label];
    if (!lane) {
      lane = std::make_shared<PacingLane>(settings.max_regs_for_req, settings.regs_per_sec,
                                          settings.pacing_queue_max, now);
    }
    verdict = lane->Admit(client_id, request.register_total, now);
    if (verdict == PacingLane::Verdict::Queue) {
      request.frame.assign(block.begin(), block.end());
      displaced = lane->Push(std::move(request));
      if (!lane->Draining() && !lane->timer_armed) {
        arm_after = lane->WaitForHead(now);
        lane->timer_armed = arm_after.has_value();
      }
    }
    const bool refusing =
        verdict == PacingLane::Verdict::TooLarge || verdict == PacingLane::Verdict::QueueFull;
    if (refusing || displaced) warn = lane->ShouldWarn(now, suppressed);
  }
  const auto warn_queue_full = [&] {
    if (!warn) return;
    CALM_LOG(kLogWarning, "A request for " + label +
                              " is refused: " + std::to_string(settings.pacing_queue_max) +
                              " requests wait for the pacing bucket (PACING_QUEUE_MAX); " +
                              std::to_string(suppressed) + " more refused since the last line");
  };
  switch (verdict) {
    case PacingLane::Verdict::SendNow:
      return SendPaced(request.id, request.register_total, block, request.status);
    case PacingLane::Verdict::Queue:
      ++m_counters.paced;
      if (displaced) {
        warn_queue_full();
        Refuse(*displaced);
      }
      if (IsClientFacing(client_id)) DropIfAbandoned(label, client_id, id);
      if (arm_after) ArmPacingTimer(label, *arm_after);
      return HandleResult::Success;
    case PacingLane::Verdict::TooLarge:
      if (warn) {
        CALM_LOG(kLogWarning, "A read of " + std::to_string(request.register_total) +
                                  " registers for " + label +
                                  " is refused: the pacing bucket holds " +
                                  std::to_string(settings.max_regs_for_req) +
                                  " (MAX_REGS_FOR_REQ), or does not refill (REGS_PER_SEC = 0); " +
                                  std::to_string(suppressed) + " more refused since the last line");
      }
      break;
    case PacingLane::Verdict::QueueFull:
      warn_queue_full();
      break;
  }
  Refuse(request);
  return HandleResult::Success;
}

void CalmnestProtocolDispatcher::DropIfAbandoned(const std::string& label, uint64_t client_id,
                                                 uint32_t id) {
  {
    std::lock_guard lock(m_request_mutex);
    if (m_pending.count(id) != 0) return;
  }
  // Its client left between the request lock and the pacing lock: RemoveClientHandler emptied the
  // queue before this request was in it.
  std::lock_guard lock(m_pacing_mutex);
  const auto found = m_lanes.find(label);
  if (found != m_lanes.end() && found->second->TakeRequest(client_id, id)) ++m_counters.abandoned;
}

HandleResult CalmnestProtocolDispatcher::SendPaced(uint32_t id, uint32_t register_total,
                                                   Span<uint8_t> block, AsyncHandleResult status) {
  const HandleResult result = SendToServer(block, status);
  if (result == HandleResult::Success) {
    m_window_registers += register_total;
    m_window_requests += 1;
    ++m_counters.device_requests;
  } else {
    std::optional<PendingRequest> taken;
    {
      std::lock_guard relock(m_request_mutex);
      taken = TakePendingLocked(id);
    }
    if (taken && IsRegisterCall(taken->client_id)) {
      FailCallFrame(taken->client_id, RegisterFreshness::DeviceAway);
    }
  }
  return result;
}

void CalmnestProtocolDispatcher::Refuse(const PacedRequest& request, RegisterFreshness why) {
  bool waiting = false;
  {
    std::lock_guard lock(m_request_mutex);
    waiting = TakePendingLocked(request.id).has_value();
  }
  if (waiting && IsRegisterCall(request.client.client_id)) {
    FailCallFrame(request.client.client_id, why);
  }
  if (!waiting || request.internal || !IsClientFacing(request.client.client_id)) return;
  PostRefusal(request.client, request.client_request_id);
}

// A refusal names the refused request, so a client with several requests on their way knows which
// one will get no other answer; the rest of the frame is the device-away answer.
void CalmnestProtocolDispatcher::PostRefusal(const ClientDate& client, uint32_t client_request_id) {
  ++m_counters.refused;
  // The posted task runs after this function has returned, so it shares ownership of the frame
  // instead of pointing into a local one.
  auto answer = std::make_shared<std::vector<uint8_t>>(BuildDeviceAwayAnswer(
      client_request_id, client.echo_word, client.auth_word, GetServerId(), NowSeconds()));
  const uint64_t client_id = client.client_id;
  try {
    GlobalExecutor::MovePostToThreadPool(false, [weak = WeakSelf(), client_id, answer] {
      if (auto self = weak.lock()) {
        self->SendToClient(client_id, {answer->data(), answer->size(), true},
                           AsyncHandleResult::Ok);
      }
    });
  } catch (const std::exception& error) {
    CALM_LOG(kLogError, std::string("Не удалось поставить задачу в пул: ") + error.what());
  }
}

void CalmnestProtocolDispatcher::ServePacingQueue() {
  std::string label;
  {
    std::lock_guard lock(m_request_mutex);
    label = m_device_label;
  }
  ServePacing(label, false);
}

// Sends what the bucket can pay for, one batch at a time, taking the lock for each batch and
// releasing it while sending. It ends when a batch comes back empty, and a timer then covers
// whatever still waits.
void CalmnestProtocolDispatcher::ServePacing(const std::string& label, bool from_timer) {
  std::shared_ptr<PacingLane> lane;
  std::vector<PacedRequest> batch;
  std::optional<Clock::duration> arm_after;
  // Takes the next batch; when there is none, arms the timer for what still waits.
  const auto take = [&] {
    std::lock_guard lock(m_pacing_mutex);
    const auto now = m_steady_now();
    batch = lane->TakeReady(now);
    if (batch.empty() && !lane->timer_armed) {
      arm_after = lane->WaitForHead(now);
      lane->timer_armed = arm_after.has_value();
    }
  };
  {
    std::lock_guard lock(m_pacing_mutex);
    const auto found = m_lanes.find(label);
    if (found == m_lanes.end()) return;
    lane = found->second;
    // The timer that led here has fired. The flag is cleared before the early return below,
    // because a thread already draining checks it when deciding whether to arm the next timer.
    if (from_timer) lane->timer_armed = false;
    // Whoever is draining sends what becomes payable and arms the timer when it stops.
    if (lane->Draining()) return;
  }
  take();
  while (!batch.empty()) {
    for (PacedRequest& request : batch) SendQueued(request);
    take();
  }
  if (arm_after) ArmPacingTimer(label, *arm_after);
}

void CalmnestProtocolDispatcher::ArmPacingTimer(const std::string& label, Clock::duration delay) {
  // The wait is rounded up, so 1.4 ms becomes 2 ms and 0 becomes 1 ms. Rounding down would wake
  // the lane before its head request can be paid for.
  const uint64_t delay_ms = std::max<uint64_t>(
      kMinPacingDelayMs, std::chrono::ceil<std::chrono::milliseconds>(delay).count());
  try {
    RunAfter(delay_ms, [weak = WeakSelf(), label] {
      if (auto self = weak.lock()) self->ServePacing(label, true);
    });
  } catch (const std::exception& error) {
    CALM_LOG(kLogError, std::string("Не удалось запустить таймер: ") + error.what());
    std::lock_guard lock(m_pacing_mutex);
    const auto found = m_lanes.find(label);
    // The caller had already marked the timer as armed. Without this reset later requests would
    // rely on a timer that does not exist.
    if (found != m_lanes.end()) found->second->timer_armed = false;
  }
}

void CalmnestProtocolDispatcher::SendQueued(PacedRequest& request) {
  if (IsServerDisconnected()) return Refuse(request, RegisterFreshness::DeviceAway);
  {
    // Its client may have gone while it waited.
    std::lock_guard lock(m_request_mutex);
    if (m_pending.count(request.id) == 0) return;
  }
  SendPaced(request.id, request.register_total, {request.frame.data(), request.frame.size(), true},
            request.status);
}

size_t CalmnestProtocolDispatcher::PacingWaiting() {
  std::lock_guard lock(m_pacing_mutex);
  size_t waiting = 0;
  for (const auto& [label, lane] : m_lanes) waiting += lane->Waiting();
  return waiting;
}

void CalmnestProtocolDispatcher::ScheduleRetry(uint32_t client_request_id, const ClientDate& client,
                                               std::vector<uint8_t> arrival,
                                               AsyncHandleResult status, bool internal) {
  uint32_t delay_ms = 0;
  {
    std::lock_guard lock(m_request_mutex);
    delay_ms = m_settings.registry_window_ms / kRetryDivisor;
  }
  RunAfter(delay_ms, [weak = WeakSelf(), client_request_id, client,
                      frame = std::make_shared<std::vector<uint8_t>>(std::move(arrival)), status,
                      internal] {
    auto self = weak.lock();
    if (!self) return;
    // A client that left is owed nothing: its retry would still cost the device.
    if (!internal && IsClientFacing(client.client_id) && !self->HasClient(client.client_id)) {
      return;
    }
    if (IsRegisterCall(client.client_id) && !self->CallInProgress(client.client_id)) return;
    self->HandleRequest(client_request_id, client, {frame->data(), frame->size(), true}, status,
                        internal);
  });
}

void CalmnestProtocolDispatcher::SendCashedResponse(std::vector<uint8_t> frame) {
  // Answered on the thread that brought the read (for a client, the network thread of its
  // connection), with no lock held: a cache hit wakes no other thread.
  const uint32_t id = ReadU32(frame.data() + kRequestIdOffset);
  std::optional<PendingRequest> request;
  {
    std::lock_guard lock(m_request_mutex);
    request = TakePendingLocked(id);
  }
  if (request && IsRegisterCall(request->client_id)) {
    DeliverToCall(request->client_id, {frame.data(), frame.size(), true},
                  RegisterFreshness::Cached);
    return;
  }
  if (!request || !IsClientFacing(request->client_id)) return;
  WriteU32(frame.data() + kRequestIdOffset, request->client_request_id);
  SendToClient(request->client_id, {frame.data(), frame.size(), true}, AsyncHandleResult::Ok);
}

HandleResult CalmnestProtocolDispatcher::HandleRequestToDisconnectedServer(
    const ClientDate& client) {
  const DeviceId device = GetServerId();
  uint32_t id = 0;
  {
    std::lock_guard lock(m_request_mutex);
    id = NextRequestIdLocked();
    // Short-lived: the answer task below takes it again at once.
    InsertPendingLocked(id, {client.client_id, 1, 0}, false);
  }
  // This answer is built with the client's own request id already in it, so the task below does
  // not translate an id as SendCashedResponse does.
  auto answer = std::make_shared<std::vector<uint8_t>>(BuildDeviceAwayAnswer(
      client.request_id, client.echo_word, client.auth_word, device, NowSeconds()));
  ++m_counters.refused;
  GlobalExecutor::MovePostToThreadPool(false, [weak = WeakSelf(), id, answer] {
    auto self = weak.lock();
    if (!self) return;
    uint64_t client_id = 0;
    {
      std::lock_guard lock(self->m_request_mutex);
      // The entry serves only to show whether the client is still registered; after
      // RemoveClientHandler it is missing and client_id stays 0.
      if (const auto request = self->TakePendingLocked(id)) client_id = request->client_id;
    }
    self->SendToClient(client_id, {answer->data(), answer->size(), true}, AsyncHandleResult::Ok);
  });
  return HandleResult::Success;
}

HandleResult CalmnestProtocolDispatcher::HandleServerData(Span<uint8_t> block,
                                                          AsyncHandleResult status) {
  if (status != AsyncHandleResult::Ok) {
    CALM_LOG(kLogError, "Сервер прислал ошибку. AsyncHandleResult = " +
                            std::to_string(static_cast<uint32_t>(status)));
    return HandleResult::Success;
  }
  if (block.size < kMinFrameSize) {
    CALM_LOG(kLogDebug, "A device frame shorter than a Calmnest frame is ignored");
    return HandleResult::Success;
  }
  std::vector<uint8_t> copy;
  // The request id is replaced by the client's before the frame is passed on, which needs writable
  // bytes.
  if (!block.writable) {
    copy.assign(block.data, block.data + block.size);
    block = {copy.data(), copy.size(), true};
  }
  return HandleResponse(ReadU32(block.data + kRequestIdOffset), block, AsyncHandleResult::Ok);
}

HandleResult CalmnestProtocolDispatcher::HandleResponse(uint32_t id, Span<uint8_t> block,
                                                        AsyncHandleResult status) {
  std::unique_lock lock(m_request_mutex);
  bool mismatch = false;
  if (block.size >= kMinRegisterDataFrame) {
    const DeviceId expected = GetServerId();
    const DeviceId received = DeviceId::FromBytes(block.data + kDeviceIdOffset);
    if (received != expected) {
      mismatch = true;
      CALM_LOG(kLogError, "Идентификатор устройства в ответе на запрос " + std::to_string(id) +
                              " не совпадает с изначальным. Принят " + received.BracedShortForm() +
                              " исходный = " + expected.BracedShortForm());
    }
  }
  const std::optional<PendingRequest> request = TakePendingLocked(id);
  if (mismatch) {
    ReportServerProtoError();
    return HandleResult::ProtocolError;
  }
  m_cache.StoreFrame(block, m_steady_now());
  lock.unlock();
  if (request && IsRegisterCall(request->client_id)) {
    DeliverToCall(request->client_id, block, RegisterFreshness::Fresh);
    return HandleResult::Success;
  }
  if (!request || !IsClientFacing(request->client_id)) return HandleResult::Success;
  m_latency.Observe(m_steady_now() - request->taken_at);
  WriteU32(block.data + kRequestIdOffset, request->client_request_id);
  return SendToClient(request->client_id, block, status);
}

void CalmnestProtocolDispatcher::OnServerDisconnected() {
  // What waits for the pacing bucket will never be sent: each gets the device-away answer rather
  // than the silent ServerLost of the requests the device already has.
  std::vector<PacedRequest> refused;
  {
    std::lock_guard lock(m_pacing_mutex);
    for (auto& [label, lane] : m_lanes) {
      for (PacedRequest& request : lane->TakeAll()) refused.push_back(std::move(request));
    }
  }
  std::vector<uint64_t> calls;
  {
    std::lock_guard lock(m_request_mutex);
    BaseDispatcher::OnServerDisconnected();
    for (PacedRequest& request : refused) {
      if (!TakePendingLocked(request.id)) request.client.client_id = 0;
    }
    for (const auto& [id, request] : m_pending) {
      if (IsRegisterCall(request.client_id)) continue;
      SendToClient(request.client_id, {}, AsyncHandleResult::ServerLost);
    }
    // Every register call ends: what it still waits for will not come on this connection.
    for (const auto& [id, call] : m_calls) calls.push_back(id);
    m_pending.clear();
    m_pending_counts.clear();
    m_pending_full_reported = false;
    StopTimersLocked();
  }
  for (const PacedRequest& request : refused) {
    if (request.internal || !IsClientFacing(request.client.client_id)) continue;
    PostRefusal(request.client, request.client_request_id);
  }
  for (const uint64_t call : calls) EndCall(call, RegisterFreshness::DeviceAway);
}

void CalmnestProtocolDispatcher::OnServerConnected() {
  // The settings have to be loaded before the timers start, because the poll interval comes from
  // them.
  LoadConfig();
  BaseDispatcher::OnServerConnected();
  std::lock_guard lock(m_request_mutex);
  StartTimersLocked();
}

void CalmnestProtocolDispatcher::Configure(const CalmnestSettings& settings) {
  std::lock_guard lock(m_request_mutex);
  m_settings = settings;
  m_settings_applied = false;
}

void CalmnestProtocolDispatcher::LoadConfig() {
  CalmnestSettings settings;
  {
    std::lock_guard lock(m_request_mutex);
    if (!m_settings_applied) {
      m_cache.SetLifetime(std::chrono::milliseconds(m_settings.cache_lifetime_ms));
      m_settings_applied = true;
    }
    settings = m_settings;
  }
  SetTimeout(settings.keep_alive_sec);
}

void CalmnestProtocolDispatcher::StartTimersLocked() {
  const auto weak = WeakSelf();
  // Timer id 0 means not running. A second connection without a disconnect in between therefore
  // does not start a second timer.
  if (m_poll_timer == 0) {
    m_poll_timer = GlobalTimer::StartTimer(m_settings.poll_interval_ms, [weak] {
      if (auto self = weak.lock()) self->PollDevice();
    });
  }
  // Every new connection of the device is polled at once, also one that registered before the
  // loss of the old one was handled (the timer then still runs from it).
  if (m_settings.poll_interval_ms > kImmediatePollAbove) {
    // The poll is posted rather than called, because HandleRequest takes m_request_mutex and the
    // caller of this function already holds it.
    GlobalExecutor::MovePostToThreadPool(false, [weak] {
      if (auto self = weak.lock()) self->PollDevice();
    });
  }
  m_window_registers = 0;
  if (m_statistics_timer == 0) {
    m_statistics_timer = GlobalTimer::StartTimer(kStatisticsPeriodMs, [weak] {
      if (auto self = weak.lock()) self->RollStatistics();
    });
  }
}

void CalmnestProtocolDispatcher::StopTimersLocked() {
  // The loop works on pointers so that each member can be reset to 0. That lets the next
  // connection start new timers and makes a repeated call, as from the destructor after a
  // disconnect, do nothing.
  for (uint64_t* timer : {&m_poll_timer, &m_statistics_timer}) {
    if (*timer == 0) continue;
    try {
      GlobalTimer::KillTimer(*timer);
    } catch (const std::exception&) {
      // The timer service is gone with the core; nothing is left to stop.
    }
    *timer = 0;
  }
}

void CalmnestProtocolDispatcher::RemoveClientHandler(uint64_t client_id) {
  {
    std::lock_guard lock(m_request_mutex);
    BaseDispatcher::RemoveClientHandler(client_id);
    std::erase_if(m_pending,
                  [&](const auto& entry) { return entry.second.client_id == client_id; });
    m_pending_counts.erase(client_id);
  }
  // What it left waiting for pacing goes unanswered and unpaid: the bucket's registers go to the
  // clients still here. The pending entries went first, so a request that reaches the queue after
  // this sees its entry gone and leaves again (DropIfAbandoned).
  size_t abandoned = 0;
  {
    std::lock_guard lock(m_pacing_mutex);
    for (auto& [label, lane] : m_lanes) abandoned += lane->TakeClient(client_id).size();
  }
  m_counters.abandoned += abandoned;
}

void CalmnestProtocolDispatcher::SetServerHandler(ServerHandlerInfo info) {
  std::lock_guard lock(m_request_mutex);
  // Cached registers belong to the device that was attached before, and a read for the new one
  // must not be answered with them.
  m_cache.Clear();
  // The label is read before info is moved into the base class.
  m_device_label = info.server_id.Label();
  BaseDispatcher::SetServerHandler(std::move(info));
}

void CalmnestProtocolDispatcher::PollDevice() {
  auto frame = BuildPollFrame(GetServerId(), NowSeconds());
  ClientDate client;
  // With client id 0 the answer goes into the cache but to no client, and waiting polls are
  // counted apart from the dispatcher's other requests.
  client.client_id = 0;
  client.request_id = kInternalRequestId;
  HandleRequest(kInternalRequestId, client, {frame.data(), frame.size(), true},
                AsyncHandleResult::Ok, true);
}

void CalmnestProtocolDispatcher::RollStatistics() {
  // Reading and clearing in one atomic step keeps registers added by another thread at that
  // moment; a separate load and store could lose them.
  m_last_registers = m_window_registers.exchange(0);
  m_last_requests = m_window_requests.exchange(0);
}

// Gives requests and registers per second for the last finished window: 25 requests and 1234
// registers yield "2.50;123.40". The text is empty if either number is 0, so a window without
// register reads reports nothing.
std::string CalmnestProtocolDispatcher::GetRequestRates() {
  const uint32_t requests = m_last_requests;
  const uint32_t registers = m_last_registers;
  if (requests == 0 || registers == 0) return {};
  // The largest 32-bit value divided by ten prints as 429496729.50, twelve characters, so two
  // numbers and the separator fit easily.
  char text[64];
  std::snprintf(text, sizeof(text), "%.2f;%.2f", requests / kStatisticsWindowSeconds,
                registers / kStatisticsWindowSeconds);
  return text;
}

void CalmnestProtocolDispatcher::SetRequestCounter(uint32_t counter) {
  std::lock_guard lock(m_request_mutex);
  // The next request gets the value after this one: setting 0xFFFFFFFE makes it 0xFFFFFFFF, after
  // which the counter wraps.
  m_request_counter = counter;
}

size_t CalmnestProtocolDispatcher::PendingCount() {
  std::lock_guard lock(m_request_mutex);
  return m_pending.size();
}

void CalmnestProtocolDispatcher::SendInternal(std::vector<uint8_t> frame) {
  // The result is dropped, and the caller sees the effect only through the cache. The local frame
  // lives long enough, because HandleRequest sends or copies it before returning.
  HandleRequest(kInternalRequestId, InternalClient(), {frame.data(), frame.size(), true},
                AsyncHandleResult::Ok, true);
}

// The blocking form: waits for its own call, which ends by its time limit at the latest. A value
// the call did not get is 0.
std::vector<uint16_t> CalmnestProtocolDispatcher::ReadThroughCache(
    std::vector<uint16_t> addresses) {
  auto promise = std::make_shared<std::promise<std::vector<RegisterReading>>>();
  auto future = promise->get_future();
  ReadRegistersAsync(std::move(addresses), 0, [promise](std::vector<RegisterReading> readings) {
    promise->set_value(std::move(readings));
  });
  std::vector<uint16_t> values;
  for (const RegisterReading& reading : future.get()) values.push_back(reading.value);
  return values;
}

// Returns values for the listed addresses first and then for the range from first to last. With
// halving, {100, 101, 104} and the range 10 to 14 become 50, 52, 5, 6, 7, so there are five values
// and they no longer line up with the input list.
std::vector<uint16_t> CalmnestProtocolDispatcher::ReadRegisters(bool halve, uint16_t first,
                                                                uint16_t last,
                                                                Span<uint16_t> addresses) {
  std::vector<uint16_t> list(addresses.begin(), addresses.end());
  if (halve) {
    for (uint16_t& address : list) address /= 2;
    first /= 2;
    last /= 2;
    // Halving maps 100 and 101 both to 50, so duplicates are removed here. Without halving the
    // list keeps its order and repetitions.
    list = SortedDistinct(std::move(list));
  }
  // A last address of 0 means that no range was asked for.
  if (last != 0 && first <= last) {
    // The counter is wider than an address on purpose: with last = 65535 a 16-bit counter would
    // wrap to 0 and the loop would never end.
    for (uint32_t address = first; address <= last; ++address) {
      list.push_back(static_cast<uint16_t>(address));
    }
  }
  return ReadThroughCache(std::move(list));
}

std::vector<uint16_t> CalmnestProtocolDispatcher::ReadRegisterValues(Span<uint16_t> addresses) {
  return ReadThroughCache(std::vector<uint16_t>(addresses.begin(), addresses.end()));
}

bool CalmnestProtocolDispatcher::SendRegisterItems(std::vector<RegisterItem> items) {
  if (items.empty()) return false;
  bool sent = true;
  for (auto& frame : BuildRegisterItemFrames(items, GetServerId(), NowSeconds())) {
    const auto result =
        HandleRequest(kInternalRequestId, InternalClient(), {frame.data(), frame.size(), true},
                      AsyncHandleResult::Ok, true);
    // A failure is remembered but does not stop the loop, so the remaining frames are still
    // attempted. True means that no send failed outright; a queued or refused frame also counts as
    // success.
    sent = sent && result.second == HandleResult::Success;
  }
  return sent;
}

uint64_t CalmnestProtocolDispatcher::BeginCallLocked(std::vector<uint16_t> addresses,
                                                     RegisterCallDone done) {
  const uint64_t id = kRegisterCallBit | ++m_last_call;
  RegisterCall& call = m_calls[id];
  for (const uint16_t address : addresses) {
    call.readings.emplace(address, RegisterReading{address, 0, RegisterFreshness::NotDelivered});
  }
  call.addresses = std::move(addresses);
  call.done = std::move(done);
  return id;
}

bool CalmnestProtocolDispatcher::CallInProgress(uint64_t call_id) {
  std::lock_guard lock(m_request_mutex);
  return m_calls.count(call_id) != 0;
}

size_t CalmnestProtocolDispatcher::RegisterCallsInProgress() {
  std::lock_guard lock(m_request_mutex);
  return m_calls.size();
}

void CalmnestProtocolDispatcher::ArmCallDeadline(uint64_t call_id, uint32_t timeout_ms) {
  try {
    RunAfter(timeout_ms, [weak = WeakSelf(), call_id] {
      if (auto self = weak.lock()) self->EndCall(call_id, RegisterFreshness::TimedOut);
    });
  } catch (const std::exception& error) {
    // Without a time limit the call could wait for ever: it ends now with what it has.
    CALM_LOG(kLogError, std::string("Не удалось запустить таймер: ") + error.what());
    EndCall(call_id, RegisterFreshness::TimedOut);
  }
}

void CalmnestProtocolDispatcher::DeliverToCall(uint64_t call_id, Span<uint8_t> block,
                                               RegisterFreshness freshness) {
  std::optional<RegisterCall> finished;
  {
    std::lock_guard lock(m_request_mutex);
    const auto found = m_calls.find(call_id);
    if (found == m_calls.end()) return;
    RegisterCall& call = found->second;
    if (block.size > kFunctionCodeOffset && block.data[kFunctionCodeOffset] == kRegisterDataCode) {
      for (const RegisterBlock& data : ParseRegisterData(block)) {
        for (uint32_t i = 0; i < data.count; ++i) {
          const auto address = static_cast<uint16_t>(data.start + i);
          const auto wanted = call.readings.find(address);
          if (wanted == call.readings.end() || HasValue(wanted->second.freshness)) continue;
          wanted->second.value = ReadU16(data.values + 2 * i);
          wanted->second.freshness = freshness;
        }
      }
    }
    finished = CountFrameLocked(found);
  }
  if (finished) {
    const RegisterFreshness why = finished->unanswered;
    CompleteCall(std::move(*finished), why);
  }
}

std::optional<CalmnestProtocolDispatcher::RegisterCall>
CalmnestProtocolDispatcher::CountFrameLocked(
    std::unordered_map<uint64_t, RegisterCall>::iterator call) {
  if (call->second.frames_left == 0 || --call->second.frames_left > 0) return std::nullopt;
  RegisterCall finished = std::move(call->second);
  m_calls.erase(call);
  return finished;
}

void CalmnestProtocolDispatcher::FailCallFrame(uint64_t call_id, RegisterFreshness why) {
  std::optional<RegisterCall> finished;
  {
    std::lock_guard lock(m_request_mutex);
    const auto found = m_calls.find(call_id);
    if (found == m_calls.end()) return;
    found->second.unanswered = why;
    finished = CountFrameLocked(found);
  }
  if (finished) CompleteCall(std::move(*finished), why);
}

void CalmnestProtocolDispatcher::EndCall(uint64_t call_id, RegisterFreshness why) {
  std::optional<RegisterCall> ended;
  {
    std::lock_guard lock(m_request_mutex);
    const auto found = m_calls.find(call_id);
    if (found == m_calls.end()) return;
    ended = std::move(found->second);
    m_calls.erase(found);
    // Answers still on their way refresh the cache when they come; nobody waits for them here.
    std::vector<uint32_t> waiting;
    for (const auto& [id, request] : m_pending) {
      if (request.client_id == call_id) waiting.push_back(id);
    }
    for (const uint32_t id : waiting) TakePendingLocked(id);
  }
  // Pending entries first, then the queue, as RemoveClientHandler does.
  {
    std::lock_guard lock(m_pacing_mutex);
    for (auto& [label, lane] : m_lanes) lane->TakeClient(call_id);
  }
  CompleteCall(std::move(*ended), why);
}

void CalmnestProtocolDispatcher::CompleteCall(RegisterCall call, RegisterFreshness why) {
  std::vector<RegisterReading> readings;
  readings.reserve(call.addresses.size());
  for (const uint16_t address : call.addresses) {
    RegisterReading reading = call.readings.at(address);
    if (!HasValue(reading.freshness)) reading = {address, 0, why};
    readings.push_back(reading);
  }
  Complete(std::move(call.done), std::move(readings));
}

void CalmnestProtocolDispatcher::ReadRegistersAsync(std::vector<uint16_t> addresses,
                                                    uint32_t timeout_ms, RegisterCallDone done) {
  if (IsServerDisconnected()) return CompleteAway(std::move(addresses), std::move(done));
  const DeviceId device = GetServerId();
  std::vector<std::vector<uint8_t>> frames;
  uint64_t call_id = 0;
  uint32_t block_interval_ms = 0;
  std::optional<RegisterCall> finished;
  {
    std::lock_guard lock(m_request_mutex);
    call_id = BeginCallLocked(std::move(addresses), std::move(done));
    RegisterCall& call = m_calls.at(call_id);
    // What the cache holds within its life is taken now; only the rest costs the device.
    const auto now = m_steady_now();
    std::vector<uint16_t> wanted;
    for (auto& [address, reading] : call.readings) {
      if (const auto hit = m_cache.Lookup(address, 1, now)) {
        reading.value = hit->values[0];
        reading.freshness = RegisterFreshness::Cached;
      } else {
        wanted.push_back(address);
      }
    }
    const uint32_t frame_budget = FrameBudget(m_settings);
    frames = BuildBatchedReads(PlanCallReads(SortedDistinct(std::move(wanted)), frame_budget),
                               frame_budget, device, NowSeconds());
    call.frames_left = frames.size();
    block_interval_ms = m_settings.block_interval_ms;
    if (frames.empty()) {
      finished = std::move(call);
      m_calls.erase(call_id);
    }
  }
  if (finished) return CompleteCall(std::move(*finished), RegisterFreshness::NotDelivered);
  const uint64_t frame_count = frames.size();
  ArmCallDeadline(call_id, timeout_ms != 0 ? timeout_ms
                                           : static_cast<uint32_t>(std::min<uint64_t>(
                                                 UINT32_MAX, frame_count * block_interval_ms)));
  ClientDate client = InternalClient();
  client.client_id = call_id;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (!CallInProgress(call_id)) return;  // its time ran out, or the device was lost
    // The frame number stands in for the client's request id; nothing reads it back.
    HandleRequest(static_cast<uint32_t>(i + 1), client, {frames[i].data(), frames[i].size(), true},
                  AsyncHandleResult::Ok, false);
  }
}

void CalmnestProtocolDispatcher::WriteRegistersAsync(std::vector<RegisterItem> items,
                                                     uint32_t timeout_ms, RegisterCallDone done) {
  std::vector<uint16_t> addresses;
  addresses.reserve(items.size());
  for (const RegisterItem& item : items) addresses.push_back(item.address);
  if (items.empty() || IsServerDisconnected()) {
    return CompleteAway(std::move(addresses), std::move(done));
  }
  auto frames = BuildRegisterItemFrames(items, GetServerId(), NowSeconds());
  std::vector<uint32_t> ids;
  uint64_t call_id = 0;
  uint32_t block_interval_ms = 0;
  {
    std::lock_guard lock(m_request_mutex);
    call_id = BeginCallLocked(std::move(addresses), std::move(done));
    m_calls.at(call_id).frames_left = frames.size();
    block_interval_ms = m_settings.block_interval_ms;
    for (auto& frame : frames) {
      const uint32_t id = NextRequestIdLocked();
      InsertPendingLocked(id, {call_id, kInternalRequestId, 0}, false);
      WriteU32(frame.data() + kRequestIdOffset, id);
      frame[kFunctionCodeOffset] = kDeviceWriteCode;
      ids.push_back(id);
    }
  }
  ArmCallDeadline(call_id, timeout_ms != 0
                               ? timeout_ms
                               : static_cast<uint32_t>(std::min<uint64_t>(
                                     UINT32_MAX, frames.size() * uint64_t{block_interval_ms})));
  // A write costs the bucket nothing, so it never queues behind reads waiting for it.
  for (size_t i = 0; i < frames.size(); ++i) {
    SendPaced(ids[i], 0, {frames[i].data(), frames[i].size(), true}, AsyncHandleResult::Ok);
  }
}

bool CalmnestProtocolDispatcher::FitsUpdatePeriod(Span<uint16_t> addresses, uint64_t period_ms) {
  CalmnestSettings settings;
  {
    std::lock_guard lock(m_request_mutex);
    settings = m_settings;
  }
  uint64_t regs = 0;
  for (const RegisterRange& block :
       PlanCallReads(SortedDistinct({addresses.begin(), addresses.end()}), FrameBudget(settings))) {
    regs += block.count;
  }
  const uint64_t budget = ((static_cast<uint64_t>(settings.block_max_size) * period_ms * 1000) /
                           settings.block_interval_ms) /
                          1000;
  const auto max = static_cast<uint64_t>(static_cast<double>(budget) * kFitsMargin);
  // The log, not standard output: under a service standard output is the journal, and lines of
  // several devices' checks would interleave with the dashboard.
  CALM_LOG(kLogDebug, "MQTT read plan: " + std::to_string(regs) + " registers against " +
                          std::to_string(max) + " a period of " + std::to_string(period_ms) +
                          " ms allows (MQTT_BLOCK_MAX_SIZE " +
                          std::to_string(settings.block_max_size) + ", MQTT_BLOCK_INTERVAL_MS " +
                          std::to_string(settings.block_interval_ms) + ")");
  return max > regs;
}

}  // namespace calm_nest::calmnest_protocol
