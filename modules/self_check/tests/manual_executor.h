#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "calm_nest/global_strand.h"
#include "calm_nest/globals.h"
#include "calm_nest/object.h"
#include "calm_nest/task.h"

namespace calm_nest::self_check::test {

// Binds this test binary's service holders so that nothing runs behind the test's back: every
// task posted to a strand or a pool waits in one queue until the test runs it, objects are made by
// the makers the test registered, and log lines are kept. Timers stay unbound. One instance at a
// time; m_mutex guards the records, and queued tasks run without it.
class ManualExecutor {
 public:
  struct LogLine {
    int level;
    std::string text;
  };
  using Maker = std::function<std::shared_ptr<IObject>()>;

  explicit ManualExecutor(bool with_strands = true) {
    const auto queue = [this](Task&& task) {
      std::lock_guard lock(m_mutex);
      m_queue.push_back(std::move(task));
    };
    GlobalBinding::Bind(
        [this](int level, std::string_view text) {
          std::lock_guard lock(m_mutex);
          m_logs.push_back({level, std::string(text)});
        },
        [this](const std::string& id) -> std::shared_ptr<IObject> {
          Maker maker;
          {
            std::lock_guard lock(m_mutex);
            const auto it = m_makers.find(id);
            if (it != m_makers.end()) maker = it->second;
          }
          return maker ? maker() : nullptr;
        },
        {}, {}, [queue](bool, const Task& task) { queue(Task(task)); },
        [queue](bool, Task&& task) { queue(std::move(task)); },
        [queue, with_strands](bool) -> std::shared_ptr<GlobalStrand> {
          if (!with_strands) return nullptr;
          auto strand = std::make_shared<GlobalStrand>();
          strand->m_post_function = [queue](const Task& task) { queue(Task(task)); };
          strand->m_move_post_function = queue;
          return strand;
        },
        {}, {});
  }
  ~ManualExecutor() { GlobalBinding::Clear(); }

  ManualExecutor(const ManualExecutor&) = delete;
  ManualExecutor& operator=(const ManualExecutor&) = delete;

  void Register(const std::string& id, Maker maker) {
    std::lock_guard lock(m_mutex);
    m_makers[id] = std::move(maker);
  }

  // Runs queued tasks, and those they queue, in posting order until none is left.
  void RunQueued() {
    for (;;) {
      Task task;
      {
        std::lock_guard lock(m_mutex);
        if (m_queue.empty()) return;
        task = std::move(m_queue.front());
        m_queue.pop_front();
      }
      task();
    }
  }

  size_t Queued() const {
    std::lock_guard lock(m_mutex);
    return m_queue.size();
  }

  std::vector<LogLine> Logs() const {
    std::lock_guard lock(m_mutex);
    return m_logs;
  }

 private:
  mutable std::mutex m_mutex;
  std::map<std::string, Maker> m_makers;  // guarded by m_mutex
  std::deque<Task> m_queue;               // guarded by m_mutex
  std::vector<LogLine> m_logs;            // guarded by m_mutex
};

}  // namespace calm_nest::self_check::test
