#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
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

// The pacing of one device: its token bucket and the requests waiting for it, in arrival order.
// A request goes straight out only when nothing waits and nothing is being sent from the queue, so
// no request overtakes one that arrived before it. Not thread-safe: the dispatcher guards it with
// its pacing lock (the bucket's own mutex is taken inside it).
class PacingLane {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Verdict {
    SendNow,    // the tokens are taken; send it
    Queue,      // hand it to Push
    TooLarge,   // more registers than the bucket ever holds: refuse
    QueueFull,  // queue_max requests wait already: refuse
  };

  PacingLane(double capacity, double rate, size_t queue_max, Clock::time_point now)
      : m_bucket(capacity, rate, now), m_queue_max(queue_max) {}

  Verdict Admit(uint32_t register_total, Clock::time_point now);
  void Push(PacedRequest request) { m_queue.push_back(std::move(request)); }

  // Takes the waiting requests the bucket can pay for now, oldest first. While what it returned is
  // being sent the lane counts as draining and Admit queues everything; the sender calls TakeReady
  // again until it returns nothing, which ends the draining.
  std::vector<PacedRequest> TakeReady(Clock::time_point now);
  // Everything waiting, for refusal (the device went away).
  std::deque<PacedRequest> TakeAll();

  // How long until the oldest waiting request can be paid; nothing when none waits.
  std::optional<Clock::duration> WaitForHead(Clock::time_point now);

  bool Draining() const { return m_draining; }
  size_t Waiting() const { return m_queue.size(); }

  // The drain timer: at most one is armed per lane.
  bool timer_armed = false;

  // Refusals are logged at most once a second: true when this one may be, and then
  // `suppressed` tells how many were refused without a line since the last one.
  bool ShouldWarn(Clock::time_point now, uint64_t& suppressed);

 private:
  TokenBucket m_bucket;
  const size_t m_queue_max;
  std::deque<PacedRequest> m_queue;
  bool m_draining = false;
  std::optional<Clock::time_point> m_last_warning;
  uint64_t m_suppressed = 0;
};

}  // namespace calm_nest::calmnest_protocol
