#pragma once

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <string_view>

namespace calm_nest {

// A console stream (standard output) that nobody may be reading any more: a pipe whose reader
// has gone (a pager, a log shipper, journald restarting), a terminal that hung up. The launcher
// ignores SIGPIPE, so such a write fails with EPIPE instead of ending the process; the first
// failed write marks the stream gone and every later one is skipped. The log is not affected.
//
// Write is async-signal-safe (write(2) and a lock-free atomic only), so signal handlers use it
// too, and may be called from any thread; one call's text goes out in order, but texts of
// concurrent calls may interleave. Each library keeps its own process-wide instance
// (StandardOutput), since plug-ins hide their symbols, and so notices a gone stream once itself.
class ConsoleOutput {
 public:
  enum class Result {
    kWritten,
    kGoneNow,  // this write found the stream gone: the caller says so in its log, once
    kGone,     // found gone earlier; nothing was written
  };

  explicit constexpr ConsoleOutput(int fd) : m_fd(fd) {}

  ConsoleOutput(const ConsoleOutput&) = delete;
  ConsoleOutput& operator=(const ConsoleOutput&) = delete;

  Result Write(std::string_view text) noexcept {
    if (m_gone.load(std::memory_order_relaxed)) return Result::kGone;
    while (!text.empty()) {
      const ssize_t written = ::write(m_fd, text.data(), text.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        return m_gone.exchange(true, std::memory_order_relaxed) ? Result::kGone : Result::kGoneNow;
      }
      text.remove_prefix(static_cast<size_t>(written));
    }
    return Result::kWritten;
  }

  bool Gone() const noexcept { return m_gone.load(std::memory_order_relaxed); }

 private:
  static_assert(std::atomic<bool>::is_always_lock_free);

  const int m_fd;
  std::atomic<bool> m_gone{false};
};

// The log line of the caller that got kGoneNow.
inline constexpr std::string_view kStandardOutputGone =
    "standard output is gone (its reader closed it): console lines are no longer printed, the "
    "log goes on";

// Standard output of this library; constant-initialised, so a signal handler may use it at any
// time.
inline constinit ConsoleOutput g_standard_output{STDOUT_FILENO};

// Prints `text` to standard output and logs kStandardOutputGone through this library's logger the
// one time the stream is found gone. For plug-ins (the core logs through its own logger).
void PrintToStandardOutput(std::string_view text);

}  // namespace calm_nest
