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
// Threads: client frames arrive on the network threads of the client connections, device frames on
// the device connection's (one connection's frames one at a time, see ExternalClientHandler), and
// the request and answer paths run there to the end: a cache hit is answered and a request goes to
// the device on that thread. So they never block; what must wait is posted: polls, statistics,
// retries of held-back reads, refusals and pacing drains run on the core's first pool.
// The register services run on their caller's thread and block it for the batch pauses.
//
// Locks: m_request_mutex guards the request counter, the pending table, the cache, the registry,
// the settings and the timer ids. It comes before the base class's lock. m_pacing_mutex guards only
// the pacing lanes (buckets and their queues; a bucket's own mutex is taken inside it); it is never
// taken with m_request_mutex, and nothing is sent while it is held. Where a request's pending entry
// and its place in the queue must agree, the pending table is changed first and the queue after,
// each under its own lock: RemoveClientHandler erases the entries, then empties the queue; Pace
// queues, then looks the entry up and takes the request out again when it is gone.
// m_request_mutex is released before SendToServer, and before SendToClient except when the device
// is lost, so a handler may call back into the dispatcher (but never into this class while the
// lock is held by its own caller).
class CalmnestProtocolDispatcher : public BaseObject,
                                   public BaseDispatcher,
                                   public ICalmnestProtocolDispatcher,
                                   public std::enable_shared_from_this<CalmnestProtocolDispatcher> {
 public:
  struct PendingRequest {
    uint64_t client_id = 0;
    uint32_t client_request_id = 0;
    uint32_t register_total = 0;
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
  // Replaces the steady clock (activity, cache ages, pacing) and the wall clock (read registry, in
  // milliseconds since 1970); call before any traffic (tests only). Both must be thread-safe.
  void SetClocks(std::function<Clock::time_point()> steady, std::function<uint64_t()> wall_ms);

 private:
  std::pair<uint32_t, HandleResult> HandleRequest(uint32_t client_request_id,
                                                  const ClientDate& client, Span<uint8_t> block,
                                                  AsyncHandleResult status, bool internal);
  HandleResult HandleRequestToDisconnectedServer(const ClientDate& client);
  HandleResult HandleResponse(uint32_t id, Span<uint8_t> block, AsyncHandleResult status);
  void SendCashedResponse(std::vector<uint8_t> frame);
  void ScheduleRetry(uint32_t client_request_id, const ClientDate& client,
                     std::vector<uint8_t> arrival, AsyncHandleResult status, bool internal);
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
  void Refuse(const PacedRequest& request);
  void PostRefusal(const ClientDate& client, uint32_t client_request_id);
  void SendInternal(std::vector<uint8_t> frame);
  void SendBlockReads(const std::vector<RegisterRange>& blocks);
  std::vector<uint16_t> ReadThroughCache(std::vector<uint16_t> addresses);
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

  std::atomic<uint32_t> m_window_registers{0};
  std::atomic<uint32_t> m_window_requests{0};
  std::atomic<uint32_t> m_last_registers{0};
  std::atomic<uint32_t> m_last_requests{0};
};

}  // namespace calm_nest::calmnest_protocol
