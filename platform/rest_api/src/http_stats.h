#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>

namespace calm_nest::rest_api {

// Why a request under /api/v1 was refused its key.
enum class KeyRefusal { Missing = 0, Unknown = 1, ReadOnly = 2 };
inline constexpr size_t kKeyRefusalKinds = 3;

// Counts of the REST server's answers: by status code, the request rate over a sliding window,
// and the key refusals. Any thread; the counts are atomics, the window has its own mutex.
// Times come from the caller, so the window can be tested with a hand-driven clock.
class HttpStats {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr uint32_t kWindowSeconds = 10;

  void CountAnswer(uint32_t status, Clock::time_point now);
  void CountRefusal(KeyRefusal reason) {
    m_refusals[static_cast<size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
  }

  // Requests per second over the last kWindowSeconds whole seconds, in tenths.
  uint64_t RateTenths(Clock::time_point now);
  // Answers so far by status code, codes never answered left out.
  std::map<uint32_t, uint64_t> AnswersByStatus() const;
  uint64_t Refusals(KeyRefusal reason) const {
    return m_refusals[static_cast<size_t>(reason)].load(std::memory_order_relaxed);
  }

 private:
  static constexpr uint32_t kMinStatus = 100;
  static constexpr uint32_t kMaxStatus = 599;

  static int64_t Second(Clock::time_point now);

  std::array<std::atomic<uint64_t>, kMaxStatus - kMinStatus + 1> m_by_status{};
  std::array<std::atomic<uint64_t>, kKeyRefusalKinds> m_refusals{};
  std::mutex m_window_mutex;
  // One slot per second, indexed by the second modulo the window; each remembers its second.
  std::array<uint64_t, kWindowSeconds> m_window_counts{};  // guarded by m_window_mutex
  std::array<int64_t, kWindowSeconds> m_window_seconds{};  // guarded by m_window_mutex
};

}  // namespace calm_nest::rest_api
