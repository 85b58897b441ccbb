#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "calm_nest/log.h"

namespace calm_nest {

// Bounds how often one kind of log line is written, so that a flood (a peer that never reads, a
// broker sending commands for thousands of device ids, a port scanned by the second) cannot
// rotate the log away. A kind is one limiter object: one call site of CALM_LOG_LIMITED, or a
// limiter an object owns for one of its messages; never one per topic, device or address, which
// a flood would multiply.
//
// Admit lets the first line through, then at most one per interval; the lines left out in between
// are counted, and the next line let through carries their number (WithSuppressedCount). A kind
// that falls silent reports its last count with its next line. Each binding of the library's log
// function (a new start of the core, a test harness) starts every limiter afresh, so "once" means
// once per start.
//
// Thread-safe and lock-free: Admit may be called from any thread at once; a line left out costs
// one clock read and two atomic operations.
class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kDefaultInterval = std::chrono::seconds(1);
  // Lets one line through per start of the core.
  static constexpr Clock::duration kOncePerStart = Clock::duration::max();

  struct Verdict {
    bool write = false;
    uint64_t suppressed = 0;  // lines left out since the last one written; with `write` only
  };

  explicit constexpr LogLimiter(Clock::duration interval = kDefaultInterval)
      : m_interval(interval) {}
  LogLimiter(const LogLimiter&) = delete;
  LogLimiter& operator=(const LogLimiter&) = delete;

  Verdict Admit(Clock::time_point now = Clock::now());

 private:
  static constexpr int64_t kNeverWritten = INT64_MIN;

  const Clock::duration m_interval;
  // Clock ticks before which no further line is written; kNeverWritten before the first.
  std::atomic<int64_t> m_next_allowed{kNeverWritten};
  std::atomic<uint64_t> m_suppressed{0};
  std::atomic<uint64_t> m_epoch{0};  // the log binding the two above belong to
};

// `text` with the number of lines of its kind left out before it, when there were any:
// "<text> [N similar lines suppressed]".
std::string WithSuppressedCount(std::string text, uint64_t suppressed);

}  // namespace calm_nest

// CALM_LOG_LIMITED(level, text): CALM_LOG through a limiter of its own call site, at most one line
// a second; `text` is evaluated only for the lines that are written.
#define CALM_LOG_LIMITED(level, text)                                                            \
  do {                                                                                           \
    static ::calm_nest::LogLimiter calm_log_limiter_;                                            \
    if (const auto calm_log_verdict_ = calm_log_limiter_.Admit(); calm_log_verdict_.write) {     \
      CALM_LOG((level), ::calm_nest::WithSuppressedCount((text), calm_log_verdict_.suppressed)); \
    }                                                                                            \
  } while (false)
