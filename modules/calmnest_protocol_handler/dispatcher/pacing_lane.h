#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "calm_nest/bidirectional_handler.h"
#include "calm_nest/dispatcher.h"
#include "read_registry.h"

namespace calm_nest::calmnest_protocol {

// A request that the device's bucket could not pay for when it arrived, kept until it can.
struct PacedRequest {
  uint32_t id = 0;  // the dispatcher's request id, under which it waits in the pending table
  uint32_t client_request_id = 0;
  ClientDate client;  // the client's admission values, for a refusal
  bool internal = false;
  uint32_t register_total = 0;
  std::vector<uint8_t> frame;  // as it goes to the device
  AsyncHandleResult status = AsyncHandleResult::Ok;
};

// The pacing of one device: its token bucket and the requests waiting for it, one queue per client
// (the dispatcher's own requests count as clients of their own).
//
// Fairness: the clients with waiting requests take turns (deficit round robin). A client's turn
// allows it the bucket's capacity in registers; it sends its oldest requests while they fit that
// allowance, then the next client's turn begins. A client never overtakes its own older requests,
// and a client whose turn it is waits for the bucket rather than being skipped, so large reads are
// not starved by small ones. When `queue_max` requests wait, the client with the most waiting
// gives up its newest one to a client with at least two fewer; a client that already holds the
// largest share is refused instead.
//
// A request goes straight out only when nothing waits and nothing is being sent from the queue.
// Not thread-safe: the dispatcher guards it with its pacing lock (the bucket's own mutex is taken
// inside it).
class PacingLane {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Verdict {
    SendNow,    // the tokens are taken; send it
    Queue,      // hand it to Push
    TooLarge,   // more registers than the bucket ever holds: refuse
    QueueFull,  // the queue is full and this client holds the largest share: refuse
  };

  PacingLane(double capacity, double rate, size_t queue_max, Clock::time_point now)
      : m_bucket(capacity, rate, now), m_queue_max(queue_max) {}

  Verdict Admit(uint64_t client_id, uint32_t register_total, Clock::time_point now);
  // Queues a request Admit answered with Queue. When the queue is full, returns the request taken
  // from the largest share to make room; the caller refuses it.
  std::optional<PacedRequest> Push(PacedRequest request);

  // Takes the waiting requests the bucket can pay for now, in turn order. While what it returned is
  // being sent the lane counts as draining and Admit queues everything; the sender calls TakeReady
  // again until it returns nothing, which ends the draining.
  std::vector<PacedRequest> TakeReady(Clock::time_point now);
  // Everything waiting, for refusal (the device went away).
  std::vector<PacedRequest> TakeAll();
  // Everything one client has waiting (the client went away); its turn passes to the next client.
  std::vector<PacedRequest> TakeClient(uint64_t client_id);
  // The request waiting under this dispatcher request id, if it still waits.
  std::optional<PacedRequest> TakeRequest(uint64_t client_id, uint32_t id);

  // How long until the next request in turn can be paid; nothing when none waits.
  std::optional<Clock::duration> WaitForHead(Clock::time_point now);

  bool Draining() const { return m_draining; }
  size_t Waiting() const { return m_waiting; }

  // The drain timer: at most one is armed per lane.
  bool timer_armed = false;

  // Refusals are logged at most once a second: true when this one may be, and then
  // `suppressed` tells how many were refused without a line since the last one.
  bool ShouldWarn(Clock::time_point now, uint64_t& suppressed);

 private:
  struct ClientQueue {
    std::deque<PacedRequest> requests;  // oldest first
    uint64_t allowance = 0;             // registers left in its turn
  };

  // The client holding the most waiting requests (the first in turn order among equals).
  std::unordered_map<uint64_t, ClientQueue>::iterator LargestShare();
  // Drops a client whose queue is empty; when it had the turn, the next client's turn begins.
  void Forget(uint64_t client_id);
  void BeginTurn();
  size_t WaitingOf(uint64_t client_id) const;

  TokenBucket m_bucket;
  const size_t m_queue_max;
  std::unordered_map<uint64_t, ClientQueue> m_clients;  // only clients with waiting requests
  std::deque<uint64_t> m_turns;                         // those clients; the first has the turn
  size_t m_waiting = 0;
  bool m_draining = false;
  std::optional<Clock::time_point> m_last_warning;
  uint64_t m_suppressed = 0;
};

}  // namespace calm_nest::calmnest_protocol
