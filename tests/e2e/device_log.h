#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "calmnest_tool_lib/device_simulator.h"
#include "e2e_server.h"

namespace calm_nest::test {

// The events a simulated device reports (frames received, admission), to wait for one or count
// them. The simulator calls the handler on its own thread; the test reads from its own.
class DeviceLog {
 public:
  tools::DeviceEventHandler Handler() {
    return [this](const tools::DeviceEvent& event) {
      std::lock_guard lock(m_mutex);
      m_lines.push_back(event.text);
      m_changed.notify_all();
    };
  }

  // True once at least `count` lines contain `fragment`.
  bool WaitFor(const std::string& fragment, size_t count = 1,
               std::chrono::milliseconds timeout = kE2eWait) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return CountLocked(fragment) >= count; });
  }

  size_t Count(const std::string& fragment) {
    std::lock_guard lock(m_mutex);
    return CountLocked(fragment);
  }

  std::string All() {
    std::lock_guard lock(m_mutex);
    std::string all;
    for (const auto& line : m_lines) all += line + "\n";
    return all;
  }

 private:
  size_t CountLocked(const std::string& fragment) const {
    size_t count = 0;
    for (const auto& line : m_lines) count += line.find(fragment) != std::string::npos;
    return count;
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_lines;
};

}  // namespace calm_nest::test
