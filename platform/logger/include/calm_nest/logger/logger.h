#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string_view>

namespace spdlog {
class logger;
}

namespace calm_nest::logger {

// The server's log: a size-bounded set of rotating files under logs/ in the working directory.
// Log may be called from any thread at any time; before Start and after Stop it drops the message.
// Every message is written as one line: its control bytes are escaped (calm_nest::EscapedText)
// before the line's time stamp and level are put in front of it.
// m_mutex guards the sink pointer only (shared for Log, exclusive for Start and Stop); spdlog
// serialises the writes themselves.
class Logger {
 public:
  Logger();
  ~Logger();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // `name` is the base name of the log file ("log" -> logs/log.txt). Messages below `min_level`
  // are dropped; the files together stay within about `max_size` bytes.
  void Start(std::string_view name, int min_level, size_t max_size);
  void Log(int level, std::string_view text);
  // Flushes everything written so far and closes the files.
  void Stop();

 private:
  std::shared_mutex m_mutex;
  std::shared_ptr<spdlog::logger> m_sink;  // guarded by m_mutex
  std::atomic<int> m_min_level{0};
};

}  // namespace calm_nest::logger
