/*
 * Holds the two means of limiting reads: a registry that recognises ranges already being fetched,
 * and a token bucket that spreads registers over time. The registry works on wall clock
 * milliseconds passed in by the caller, the bucket on the steady clock.
 */
#include "read_registry.h"

#include <algorithm>

namespace calm_nest::calmnest_protocol {

bool ReadRegistry::Check(uint64_t client_id, uint32_t request_id,
                         const std::vector<RegisterRange>& ranges, const std::string& device_label,
                         uint64_t now_ms, uint64_t window_ms, const OnItsWay& on_its_way) {
  // With a window of 200, an entry stamped 1000 survives checks from 1001 to 1199. Entries stamped
  // at or after now go too, so a clock set back leaves none behind.
  std::erase_if(m_registrations, [&](const auto& entry) {
    const uint64_t time = entry.second.time_ms;
    return now_ms >= time + window_ms || now_ms <= time;
  });

  bool all_pending = true;
  const ReadRegistration* last_found = nullptr;
  for (const RegisterRange& range : ranges) {
    const ReadRegistration* found = nullptr;
    for (const auto& [key, registration] : m_registrations) {
      if (registration.start == range.start && registration.count == range.count &&
          registration.time_ms <= now_ms && now_ms < registration.time_ms + window_ms &&
          registration.device_label == device_label &&
          (!on_its_way || on_its_way(registration.request_id))) {
        found = &registration;
        break;
      }
    }
    if (found) {
      last_found = found;
    } else {
      all_pending = false;
    }
  }

  // A repeated read inherits the time of the fetch it matched, so repeats cannot stretch the
  // window: matched at 1150 against a fetch from 1000, it still expires at 1200.
  const uint64_t time = last_found ? last_found->time_ms : now_ms;
  for (const RegisterRange& range : ranges) {
    // Registering after the search keeps a request from matching itself. An entry this client
    // already has for the range stays, with its old request id.
    m_registrations.try_emplace(
        Key{client_id, range.start, range.count},
        ReadRegistration{request_id, client_id, time, range.start, range.count, device_label});
  }
  return all_pending;
}

std::optional<uint32_t> ReadRegistry::FindOwn(uint64_t client_id,
                                              const RegisterRange& range) const {
  const auto found = m_registrations.find(Key{client_id, range.start, range.count});
  if (found == m_registrations.end()) return std::nullopt;
  return found->second.request_id;
}

void TokenBucket::RefillLocked(Clock::time_point now) {
  const double refill = std::chrono::duration<double>(now - m_last_refill).count() * m_rate;
  // When no time has passed, or now lies before the last refill, the refill time stays put, so no
  // interval is credited twice.
  if (refill > 0) {
    m_tokens = std::min(m_capacity, m_tokens + refill);
    m_last_refill = now;
  }
}

std::optional<TokenBucket::Clock::duration> TokenBucket::TimeUntil(uint64_t count,
                                                                   Clock::time_point now) {
  std::lock_guard lock(m_mutex);
  RefillLocked(now);
  const double missing = static_cast<double>(count) - m_tokens;
  if (missing <= 0) return Clock::duration::zero();
  if (static_cast<double>(count) > m_capacity || m_rate <= 0) return std::nullopt;
  // Rounded up so that a timer does not fire too early. Wanting 700 with 500 held at 4000 a second
  // gives 200 / 4000 = 50 ms.
  return std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(missing / m_rate));
}

bool TokenBucket::TryConsume(uint64_t count, Clock::time_point now) {
  std::lock_guard lock(m_mutex);
  RefillLocked(now);
  if (m_tokens < static_cast<double>(count)) return false;
  m_tokens -= static_cast<double>(count);
  return true;
}

}  // namespace calm_nest::calmnest_protocol
