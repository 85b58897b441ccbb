#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "calm_nest/globals.h"
#include "calm_nest/task.h"

namespace calm_nest::test {

// Binds this binary's service holders to a log capture and a timer service the test drives by
// hand (Fire), for code that needs logging and timers but no threads. Posting and strands stay
// unbound. One instance at a time; the holders are cleared on destruction.
// m_mutex guards the records; a fired task runs without it.
class ManualServices {
 public:
  struct LogLine {
    int level;
    std::string text;
  };
  struct TimerRecord {
    uint64_t period_ms;
    Task task;
  };

  ManualServices() {
    GlobalBinding::Bind(
        [this](int level, std::string_view text) {
          std::lock_guard lock(m_mutex);
          m_logs.push_back({level, std::string(text)});
        },
        {}, {}, {}, {}, {}, {},
        [this](uint64_t period, Task&& task) {
          std::lock_guard lock(m_mutex);
          const uint64_t id = ++m_last_timer_id;
          m_timers[id] = {period, std::move(task)};
          ++m_started;
          return id;
        },
        [this](uint64_t id) {
          std::lock_guard lock(m_mutex);
          m_timers.erase(id);
        });
  }
  ~ManualServices() { GlobalBinding::Clear(); }

  ManualServices(const ManualServices&) = delete;
  ManualServices& operator=(const ManualServices&) = delete;

  std::vector<LogLine> Logs() const {
    std::lock_guard lock(m_mutex);
    return m_logs;
  }
  size_t CountLogs(const std::string& fragment) const {
    std::lock_guard lock(m_mutex);
    size_t count = 0;
    for (const auto& line : m_logs) count += line.text.find(fragment) != std::string::npos;
    return count;
  }
  std::map<uint64_t, uint64_t> RunningTimers() const {  // id -> period
    std::lock_guard lock(m_mutex);
    std::map<uint64_t, uint64_t> running;
    for (const auto& [id, timer] : m_timers) running[id] = timer.period_ms;
    return running;
  }
  int StartedTimers() const {
    std::lock_guard lock(m_mutex);
    return m_started;
  }
  // A copy of a running timer's task (empty when not running), to run after the timer is killed.
  Task TaskOf(uint64_t id) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_timers.find(id);
    return it == m_timers.end() ? Task() : it->second.task;
  }
  // Runs the task of every running timer once.
  void FireAll() {
    std::vector<Task> tasks;
    {
      std::lock_guard lock(m_mutex);
      for (const auto& [id, timer] : m_timers) tasks.push_back(timer.task);
    }
    for (auto& task : tasks) task();
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<LogLine> m_logs;               // guarded by m_mutex
  std::map<uint64_t, TimerRecord> m_timers;  // guarded by m_mutex
  uint64_t m_last_timer_id = 0;              // guarded by m_mutex
  int m_started = 0;                         // guarded by m_mutex
};

}  // namespace calm_nest::test
