/*
 * Decides for one device whether a request is sent, queued or refused, and releases queued ones as
 * the token bucket refills. Admit only gives the verdict; the caller stores the request with Push
 * and later collects it with TakeReady.
 */
#include "pacing_lane.h"

#include <utility>

namespace calm_nest::calmnest_protocol {

namespace {
constexpr auto kWarningInterval = std::chrono::seconds(1);
}  // namespace

PacingLane::Verdict PacingLane::Admit(uint32_t register_total, Clock::time_point now) {
  const std::optional<Clock::duration> wait = m_bucket.TimeUntil(register_total, now);
  if (!wait) return Verdict::TooLarge;
  // TryConsume must stay last in this condition: it takes the tokens, which a request that has to
  // queue must not do.
  if (m_queue.empty() && !m_draining && m_bucket.TryConsume(register_total, now)) {
    return Verdict::SendNow;
  }
  if (m_queue.size() >= m_queue_max) return Verdict::QueueFull;
  return Verdict::Queue;
}

std::vector<PacedRequest> PacingLane::TakeReady(Clock::time_point now) {
  std::vector<PacedRequest> ready;
  // Stops at the first request that cannot be paid, even if a smaller one behind it could, to keep
  // arrival order.
  while (!m_queue.empty() && m_bucket.TryConsume(m_queue.front().register_total, now)) {
    ready.push_back(std::move(m_queue.front()));
    m_queue.pop_front();
  }
  m_draining = !ready.empty();
  return ready;
}

std::deque<PacedRequest> PacingLane::TakeAll() {
  m_draining = false;
  return std::exchange(m_queue, {});
}

std::optional<PacingLane::Clock::duration> PacingLane::WaitForHead(Clock::time_point now) {
  if (m_queue.empty()) return std::nullopt;
  // A queued request always fits the bucket (Admit refuses the others), so this has a value.
  return m_bucket.TimeUntil(m_queue.front().register_total, now).value_or(Clock::duration::zero());
}

// Five refusals within one second give one line reporting 0; the next line, a second later,
// reports the other 4.
bool PacingLane::ShouldWarn(Clock::time_point now, uint64_t& suppressed) {
  if (m_last_warning && now - *m_last_warning < kWarningInterval) {
    ++m_suppressed;
    return false;
  }
  m_last_warning = now;
  suppressed = std::exchange(m_suppressed, 0);
  return true;
}

}  // namespace calm_nest::calmnest_protocol
