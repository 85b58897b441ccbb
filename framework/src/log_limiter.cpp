#include "calm_nest/log_limiter.h"

#include "calm_nest/globals.h"

namespace calm_nest {

LogLimiter::Verdict LogLimiter::Admit(Clock::time_point now) {
  const uint64_t epoch = GlobalLogger::BindingEpoch();
  if (m_epoch.load(std::memory_order_acquire) != epoch &&
      m_epoch.exchange(epoch, std::memory_order_acq_rel) != epoch) {
    m_suppressed.store(0, std::memory_order_relaxed);
    m_next_allowed.store(kNeverWritten, std::memory_order_release);
  }
  const int64_t ticks = now.time_since_epoch().count();
  int64_t next = m_next_allowed.load(std::memory_order_acquire);
  const int64_t interval = m_interval.count();
  // Saturates: kOncePerStart never lets a second line through.
  const int64_t following = ticks > INT64_MAX - interval ? INT64_MAX : ticks + interval;
  while (next == kNeverWritten || ticks >= next) {
    if (m_next_allowed.compare_exchange_weak(next, following, std::memory_order_acq_rel)) {
      return {true, m_suppressed.exchange(0, std::memory_order_acq_rel)};
    }
  }
  m_suppressed.fetch_add(1, std::memory_order_relaxed);
  return {};
}

std::string WithSuppressedCount(std::string text, uint64_t suppressed) {
  if (suppressed == 0) return text;
  return text + " [" + std::to_string(suppressed) + " similar lines suppressed]";
}

}  // namespace calm_nest
