/*
 * Counts answers by status and keeps a ring of per-second counts for the request rate. CountAnswer
 * fills both, while RateTenths and AnswersByStatus read them without resetting anything.
 */
#include "http_stats.h"

namespace calm_nest::rest_api {

int64_t HttpStats::Second(Clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

void HttpStats::CountAnswer(uint32_t status, Clock::time_point now) {
  // A status outside 100 to 599 has no counter, but the answer still counts towards the rate
  // below.
  if (status >= kMinStatus && status <= kMaxStatus) {
    m_by_status[status - kMinStatus].fetch_add(1, std::memory_order_relaxed);
  }
  const int64_t second = Second(now);
  const size_t slot = static_cast<size_t>(second % kWindowSeconds);
  std::lock_guard lock(m_window_mutex);
  // Second 123 maps to slot 3, which may still hold second 113; the old count is cleared before
  // the slot is used again.
  if (m_window_seconds[slot] != second) {
    m_window_seconds[slot] = second;
    m_window_counts[slot] = 0;
  }
  ++m_window_counts[slot];
}

uint64_t HttpStats::RateTenths(Clock::time_point now) {
  const int64_t second = Second(now);
  uint64_t total = 0;
  std::lock_guard lock(m_window_mutex);
  // Slots are reset only when written, so after a quiet spell old counts remain and must be
  // skipped by their second. With 25 answers in the window the result is 25, meaning 2.5 a second.
  for (size_t i = 0; i < kWindowSeconds; ++i) {
    // The window is the current second and the nine before it.
    if (m_window_seconds[i] > second - static_cast<int64_t>(kWindowSeconds) &&
        m_window_seconds[i] <= second) {
      total += m_window_counts[i];
    }
  }
  // total requests / kWindowSeconds seconds, in tenths: total * 10 / 10.
  return total * 10 / kWindowSeconds;
}

std::map<uint32_t, uint64_t> HttpStats::AnswersByStatus() const {
  std::map<uint32_t, uint64_t> result;
  for (uint32_t status = kMinStatus; status <= kMaxStatus; ++status) {
    const uint64_t count = m_by_status[status - kMinStatus].load(std::memory_order_relaxed);
    if (count != 0) result[status] = count;
  }
  return result;
}

}  // namespace calm_nest::rest_api
