#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "calm_nest/globals.h"
#include "calm_nest/task.h"

namespace calm_nest::console_view::test {

// Binds this test binary's service holders to hand-driven fakes, so that timer ticks happen
// exactly when a test fires them: StartTimer records the task, KillTimer records the id, and log
// lines are kept. Object creation yields nothing, posting drops the task. One instance at a time.
class ManualTimerServices {
 public:
  struct LogLine {
    int level;
    std::string text;
  };

  ManualTimerServices() {
    GlobalBinding::Bind(
        [this](int level, std::string_view text) {
          std::lock_guard lock(m_mutex);
          m_logs.push_back({level, std::string(text)});
        },
        [](const std::string&) { return std::shared_ptr<IObject>(); }, [](const Task&) {},
        [](Task&&) {}, [](bool, const Task&) {}, [](bool, Task&&) {},
        [](bool) { return std::shared_ptr<GlobalStrand>(); },
        [this](uint64_t period_ms, Task&& task) {
          std::lock_guard lock(m_mutex);
          const uint64_t id = ++m_last_id;
          m_timers[id] = {period_ms, std::move(task)};
          m_started.push_back(period_ms);
          return id;
        },
        [this](uint64_t id) {
          std::lock_guard lock(m_mutex);
          m_killed.push_back(id);
          m_timers.erase(id);
        });
  }
  ~ManualTimerServices() { GlobalBinding::Clear(); }

  ManualTimerServices(const ManualTimerServices&) = delete;
  ManualTimerServices& operator=(const ManualTimerServices&) = delete;

  // Periods of every timer started, in order.
  std::vector<uint64_t> StartedPeriods() const {
    std::lock_guard lock(m_mutex);
    return m_started;
  }
  std::vector<uint64_t> KilledIds() const {
    std::lock_guard lock(m_mutex);
    return m_killed;
  }
  // Ids of the timers started and not killed.
  std::vector<uint64_t> LiveIds() const {
    std::lock_guard lock(m_mutex);
    std::vector<uint64_t> ids;
    for (const auto& [id, timer] : m_timers) ids.push_back(id);
    return ids;
  }
  // Runs one tick of a live timer; false when it is not live.
  bool Fire(uint64_t id) {
    Task task;
    {
      std::lock_guard lock(m_mutex);
      const auto it = m_timers.find(id);
      if (it == m_timers.end()) return false;
      task = it->second.task;
    }
    task();
    return true;
  }
  // Keeps the task of a timer even after it is killed, as the core does for a tick already under
  // way, so a test can run it late.
  Task TaskOf(uint64_t id) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_timers.find(id);
    return it == m_timers.end() ? Task() : it->second.task;
  }
  std::vector<LogLine> Logs() const {
    std::lock_guard lock(m_mutex);
    return m_logs;
  }

 private:
  struct Timer {
    uint64_t period_ms = 0;
    Task task;
  };

  mutable std::mutex m_mutex;
  uint64_t m_last_id = 0;              // guarded by m_mutex
  std::map<uint64_t, Timer> m_timers;  // guarded by m_mutex
  std::vector<uint64_t> m_started;     // guarded by m_mutex
  std::vector<uint64_t> m_killed;      // guarded by m_mutex
  std::vector<LogLine> m_logs;         // guarded by m_mutex
};

}  // namespace calm_nest::console_view::test
