#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "calm_nest/globals.h"
#include "calm_nest/object.h"
#include "calm_nest/task.h"

namespace calm_nest::test {

// Binds this binary's service holders to a log capture, an object maker given by the test and a
// queue of pool tasks that run only when the test calls RunPosted, on the test's thread. Code that
// reports events by posting them can so be driven one step at a time, and the pool each task was
// meant for can be checked. Main-thread posting, strands and timers stay unbound. One instance at
// a time; the holders are cleared on destruction. m_mutex guards the records; tasks run without it.
class QueuedServices {
 public:
  struct LogLine {
    int level;
    std::string text;
  };
  using Maker = std::function<std::shared_ptr<IObject>(const std::string& id)>;

  explicit QueuedServices(Maker maker) {
    GlobalBinding::Bind(
        [this](int level, std::string_view text) {
          std::lock_guard lock(m_mutex);
          m_logs.push_back({level, std::string(text)});
        },
        std::move(maker), {}, {},
        [this](bool second_pool, const Task& task) { Queue(second_pool, Task(task)); },
        [this](bool second_pool, Task&& task) { Queue(second_pool, std::move(task)); }, {}, {}, {});
  }
  ~QueuedServices() { GlobalBinding::Clear(); }

  QueuedServices(const QueuedServices&) = delete;
  QueuedServices& operator=(const QueuedServices&) = delete;

  // The pool flags of the tasks waiting to run, oldest first.
  std::vector<bool> PendingPools() const {
    std::lock_guard lock(m_mutex);
    std::vector<bool> pools;
    for (const auto& posted : m_posted) pools.push_back(posted.second_pool);
    return pools;
  }
  // Runs the waiting tasks, and those they post, in order; returns how many ran.
  size_t RunPosted() {
    size_t ran = 0;
    while (true) {
      Task task;
      {
        std::lock_guard lock(m_mutex);
        if (m_posted.empty()) return ran;
        task = std::move(m_posted.front().task);
        m_posted.pop_front();
      }
      task();
      ++ran;
    }
  }

  std::vector<LogLine> Logs() const {
    std::lock_guard lock(m_mutex);
    return m_logs;
  }
  size_t CountLogs(const std::string& fragment, int level) const {
    std::lock_guard lock(m_mutex);
    size_t count = 0;
    for (const auto& line : m_logs) {
      count += line.level == level && line.text.find(fragment) != std::string::npos;
    }
    return count;
  }

 private:
  struct Posted {
    bool second_pool;
    Task task;
  };

  void Queue(bool second_pool, Task&& task) {
    std::lock_guard lock(m_mutex);
    m_posted.push_back({second_pool, std::move(task)});
  }

  mutable std::mutex m_mutex;
  std::vector<LogLine> m_logs;  // guarded by m_mutex
  std::deque<Posted> m_posted;  // guarded by m_mutex
};

}  // namespace calm_nest::test
