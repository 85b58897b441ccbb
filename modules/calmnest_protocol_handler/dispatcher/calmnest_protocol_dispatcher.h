#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "calm_nest/base_dispatcher.h"
#include "calm_nest/object.h"
#include "calmnest_settings.h"
#include "pacing_lane.h"
#include "read_registry.h"
#include "register_cache.h"
#include "register_frames.h"

namespace calm_nest::calmnest_protocol {

class ICalmnestProtocolDispatcher {
 public:
  virtual ~ICalmnestProtocolDispatcher() = default;
};

// The dispatcher of a Calmnest device: many clients share the one device connection. Every request
// gets a request id of the dispatcher's own on the way to the device, and the answer goes back to
// its client under the client's id. Reads are answered from the register cache when it can, held
// back while another request is fetching the same ranges, and every request is paced per device:
// one the device's bucket cannot pay for yet waits in a bounded queue, and a drain timer sends it
// once the bucket has refilled; one that can never be paid is refused at once with the device-away
// code. The queue is shared fairly (PacingLane): clients with waiting requests take turns, and
// when it is full the client holding the largest share is refused, not the newcomer. A client that
// leaves takes its waiting requests with it, unanswered and unpaid (counted as abandoned). The
// device is polled periodically.
//
// Ownership: created by the device relay, which owns it together with the tracts. Posted tasks and
// timers hold it weakly.
//
// Register calls (ReadRegistersAsync, WriteRegistersAsync) are the REST and MQTT sides' reads and
// writes. A read takes what the cache holds within its life, plans the rest (PlanCallReads) into
// device frames of at most min(MQTT_BLOCK_MAX_SIZE, MAX_REGS_FOR_REQ) registers and sends them like
// a client's reads, under a client id of its own (high bit set): through the cache, the read
// registry (so it coalesces with clients' reads of the same ranges) and the pacing queue. Each
// frame's answer records the values it carries at once, so no value is taken from the cache after
// its life. A write goes to the device at once, past the pacing queue (it costs no registers), and
// records the values the device reports back. A call ends when every frame is answered or refused,
// when the device is lost, or at its time limit, whichever comes first; what it then still waits
// for is dropped from the pending table and the pacing queue.
//
// Threads: client frames arrive on the network threads of the client connections, device frames on
// the device connection's (one connection's frames one at a time, see ExternalClientHandler), and
// the request and answer paths run there to the end: a cache hit is answered and a request goes to
// the device on that thread. So they never block; what must wait is posted: polls, statistics,
// retries of held-back reads, refusals and pacing drains run on the core's first pool.
// The register calls return at once; a call's completion runs on the core's first pool with no
// lock of this class held. The blocking forms (ReadRegisters, ReadRegisterValues) wait on their
// own call's completion and serve tests only: never call them on a core pool thread (a completion
// included), which their completion needs.
//
// Locks: m_request_mutex guards the request counter, the pending table, the cache, the registry,
// the register calls, the settings and the timer ids. It comes before the base class's lock.
// m_pacing_mutex guards only the pacing lanes (buckets and their queues; a bucket's own mutex is
// taken inside it); it is never taken with m_request_mutex, and nothing is sent while it is held.
// Where a request's pending entry and its place in the queue must agree, the pending table is
// changed first and the queue after, each under its own lock: RemoveClientHandler erases the
// entries, then empties the queue; Pace queues, then looks the entry up and takes the request out
// again when it is gone. m_request_mutex is released before SendToServer, and before SendToClient
// except when the device is lost, so a handler may call back into the dispatcher (but never into
// this class while the lock is held by its own caller).
class CalmnestProtocolDispatcher : public BaseObject,
                                   public BaseDispatcher,
                                   public ICalmnestProtocolDispatcher,
                                   public std::enable_shared_from_this<CalmnestProtocolDispatcher> {
 public:
  struct PendingRequest {
    uint64_t client_id = 0;
    uint32_t client_request_id = 0;
    uint32_t register_total = 0;
    Clock::time_point taken_at{};  // when the dispatcher took the request in
  };

  CalmnestProtocolDispatcher();
  ~CalmnestProtocolDispatcher() override;

  void OnServerDisconnected() override;
  void OnServerConnected() override;
  void SetServerHandler(ServerHandlerInfo info) override;
  void RemoveClientHandler(uint64_t client_id) override;

  std::vector<uint16_t> ReadRegisters(bool halve, uint16_t first, uint16_t last,
                                      Span<uint16_t> addresses) override;
  std::vector<uint16_t> ReadRegisterValues(Span<uint16_t> addresses) override;
  bool SendRegisterItems(std::vector<RegisterItem> items) override;
  bool FitsUpdatePeriod(Span<uint16_t> addresses, uint64_t period_ms) override;
  std::string GetRequestRates() override;
  DispatcherCounters GetCounters() override;
  // `timeout_ms` 0: MQTT_BLOCK_INTERVAL_MS for each device frame the call sends.
  void ReadRegistersAsync(std::vector<uint16_t> addresses, uint32_t timeout_ms,
                          RegisterCallDone done) override;
  void WriteRegistersAsync(std::vector<RegisterItem> items, uint32_t timeout_ms,
                           RegisterCallDone done) override;

  HandleResult HandleServerData(Span<uint8_t> block, AsyncHandleResult status) override;
  HandleResult HandleClientData(ClientDate client, Span<uint8_t> block,
                                AsyncHandleResult status) override;

  // Sets the last request id handed out (tests reach the wrap-around this way).
  void SetRequestCounter(uint32_t counter);
  // For tests and the console: what is waiting for the device.
  size_t PendingCount();
  // Runs one poll now (the polling timer's task).
  void PollDevice();
  // Closes the current statistics window (the statistics timer's task).
  void RollStatistics();
  // Sends what the pacing bucket can pay for now (the drain timer's task).
  void ServePacingQueue();
  // Requests waiting for the pacing bucket.
  size_t PacingWaiting();
  // Register calls not yet completed.
  size_t RegisterCallsInProgress();
  // Replaces the steady clock (activity, cache ages, pacing) and the wall clock (read registry, in
  // milliseconds since 1970); call before any traffic (tests only). Both must be thread-safe.
  void SetClocks(std::function<Clock::time_point()> steady, std::function<uint64_t()> wall_ms);
  // The [CalmnestProtocol] settings its factory read at the start, taken on the next connection of
  // the device; before it the defaults.
  void Configure(const CalmnestSettings& settings);

 private:
  std::pair<uint32_t, HandleResult> HandleRequest(uint32_t client_request_id,
                                                  const ClientDate& client, Span<uint8_t> block,
                                                  AsyncHandleResult status, bool internal);
  HandleResult HandleRequestToDisconnectedServer(const ClientDate& client);
  HandleResult HandleResponse(uint32_t id, Span<uint8_t> block, AsyncHandleResult status);
  void SendCashedResponse(std::vector<uint8_t> frame);
  void ScheduleRetry(uint32_t client_request_id, const ClientDate& client,
                     std::vector<uint8_t> arrival, AsyncHandleResult status, bool internal);
  // Applies the settings in force (the keep-alive, and the cache lifetime once).
  void LoadConfig();
  void StartTimersLocked();
  void StopTimersLocked();
  uint32_t NextRequestIdLocked();
  void ReleaseRequestIdLocked();
  // Adds the entry unless one exists under `id`; false when `capped` and its client is at the cap.
  bool InsertPendingLocked(uint32_t id, const PendingRequest& request, bool capped);
  std::optional<PendingRequest> TakePendingLocked(uint32_t id);
  HandleResult Pace(const std::string& label, PacedRequest request, Span<uint8_t> block);
  HandleResult SendPaced(uint32_t id, uint32_t register_total, Span<uint8_t> block,
                         AsyncHandleResult status);
  void ServePacing(const std::string& label, bool from_timer);
  void ArmPacingTimer(const std::string& label, Clock::duration delay);
  // Sends a request taken from the pacing queue, or refuses it when the device went away.
  void SendQueued(PacedRequest& request);
  // Takes a request just queued out again when its client left meanwhile.
  void DropIfAbandoned(const std::string& label, uint64_t client_id, uint32_t id);
  // Drops a refused request's pending entry and, when a client waits for it, answers with the
  // device-away code under the request's own id.
  void Refuse(const PacedRequest& request, RegisterFreshness why = RegisterFreshness::NotDelivered);
  void PostRefusal(const ClientDate& client, uint32_t client_request_id);
  void SendInternal(std::vector<uint8_t> frame);
  std::vector<uint16_t> ReadThroughCache(std::vector<uint16_t> addresses);

  // One register call in progress. `readings` holds a reading for every address asked, Missing
  // ones carrying no value yet.
  struct RegisterCall {
    std::vector<uint16_t> addresses;  // in the caller's order
    std::unordered_map<uint16_t, RegisterReading> readings;
    size_t frames_left = 0;
    // Why a register still without value at the end has none, when every frame was accounted for.
    RegisterFreshness unanswered = RegisterFreshness::NotDelivered;
    RegisterCallDone done;
  };
  // Registers a call for `addresses` with nothing known yet; returns its client id.
  uint64_t BeginCallLocked(std::vector<uint16_t> addresses, RegisterCallDone done);
  bool CallInProgress(uint64_t call_id);
  void ArmCallDeadline(uint64_t call_id, uint32_t timeout_ms);
  // One of the call's frames was answered with `block` (register data, device's or the cache's).
  void DeliverToCall(uint64_t call_id, Span<uint8_t> block, RegisterFreshness freshness);
  // Counts one of the call's frames as done; the call, taken out of m_calls, after its last.
  std::optional<RegisterCall> CountFrameLocked(
      std::unordered_map<uint64_t, RegisterCall>::iterator call);
  // One of the call's frames will get no answer.
  void FailCallFrame(uint64_t call_id, RegisterFreshness why);
  // Ends the call now; what it still waits for is dropped.
  void EndCall(uint64_t call_id, RegisterFreshness why);
  // Runs the call's completion on the pool; what has no value yet gets `why`.
  static void CompleteCall(RegisterCall call, RegisterFreshness why);
  std::weak_ptr<CalmnestProtocolDispatcher> WeakSelf();

  std::function<Clock::time_point()> m_steady_now;
  std::function<uint64_t()> m_wall_ms;

  std::mutex m_request_mutex;
  uint32_t m_request_counter;                               // guarded by m_request_mutex
  std::unordered_map<uint32_t, PendingRequest> m_pending;   // guarded by m_request_mutex
  std::unordered_map<uint64_t, uint32_t> m_pending_counts;  // per client; m_request_mutex
  RegisterCache m_cache;                                    // guarded by m_request_mutex
  ReadRegistry m_registry;                                  // guarded by m_request_mutex
  CalmnestSettings m_settings;                              // guarded by m_request_mutex
  bool m_settings_applied = false;                          // guarded by m_request_mutex
  std::string m_device_label;                               // guarded by m_request_mutex
  uint64_t m_poll_timer = 0;                                // guarded by m_request_mutex
  uint64_t m_statistics_timer = 0;                          // guarded by m_request_mutex
  bool m_pending_full_reported = false;                     // guarded by m_request_mutex
  std::unordered_map<uint64_t, RegisterCall> m_calls;       // by client id; m_request_mutex
  uint64_t m_last_call = 0;                                 // guarded by m_request_mutex

  std::mutex m_pacing_mutex;
  std::unordered_map<std::string, std::shared_ptr<PacingLane>>
      m_lanes;  // guarded by m_pacing_mutex

  struct Counters {
    std::atomic<uint64_t> requests_relayed{0};
    std::atomic<uint64_t> cache_hits{0};
    std::atomic<uint64_t> device_requests{0};
    std::atomic<uint64_t> held_back{0};
    std::atomic<uint64_t> paced{0};
    std::atomic<uint64_t> refused{0};
    std::atomic<uint64_t> abandoned{0};
  };
  Counters m_counters;
  LatencyHistogram m_latency;  // lock-free; observed where an answer meets its request

  std::atomic<uint32_t> m_window_registers{0};
  std::atomic<uint32_t> m_window_requests{0};
  std::atomic<uint32_t> m_last_registers{0};
  std::atomic<uint32_t> m_last_requests{0};
};

}  // namespace calm_nest::calmnest_protocol
