/*
 * Starts a Core in a temporary directory and binds the framework's global functions to it, so code
 * under test logs, creates objects, posts tasks and sets timers as usual. Logging appends to a
 * list that the log queries read, and object creation asks the registered makers first and the
 * core second. m_mutex guards both the list and the makers, since they may be used from several
 * threads at once.
 */
#include "in_process_core.h"

#include <iostream>
#include <thread>

#include "calm_nest/global_strand.h"
#include "calm_nest/globals.h"
#include "core_test_access.h"

namespace calm_nest::test {

using core::CoreTestAccess;

InProcessCore::InProcessCore() : m_core(std::make_unique<core::Core>()) {
  {
    // The working directory belongs to the whole process, so it is switched only for the duration
    // of Start, and relative paths used there fall inside the temporary directory.
    ScopedWorkingDir cwd(m_dir.Path());
    m_core->Start();
  }
  core::Core& core = *m_core;
  GlobalBinding::Bind(
      [this](int level, std::string_view text) {
        std::lock_guard lock(m_mutex);
        m_logs.push_back({level, std::string(text)});
        m_changed.notify_all();
      },
      [this, &core](const std::string& id) -> std::shared_ptr<IObject> {
        // The maker is copied out and run without m_mutex, because it may log or create further
        // objects, and both would lock m_mutex again.
        ObjectMaker maker;
        {
          std::lock_guard lock(m_mutex);
          const auto it = m_makers.find(id);
          if (it != m_makers.end()) maker = it->second;
        }
        if (maker) return maker();
        return CoreTestAccess::CreateObject(core, id);
      },
      [&core](const Task& task) { CoreTestAccess::PostToMainThread(core, task); },
      [&core](Task&& task) { CoreTestAccess::PostToMainThread(core, std::move(task)); },
      [&core](bool second, const Task& task) {
        CoreTestAccess::PostToThreadPool(core, second, task);
      },
      [&core](bool second, Task&& task) {
        CoreTestAccess::PostToThreadPool(core, second, std::move(task));
      },
      [&core](bool second) { return CoreTestAccess::CreateStrand(core, second); },
      [&core](uint64_t period, Task&& task) {
        return CoreTestAccess::StartTimer(core, period, std::move(task));
      },
      [&core](uint64_t id) { CoreTestAccess::KillTimer(core, id); });
}

InProcessCore::~InProcessCore() {
  // Finish drains the pools while the services are still bound, so tasks that post more work or
  // log on their way out still find them; only then are the holders cleared.
  {
    ScopedWorkingDir cwd(m_dir.Path());
    m_core->Finish();
  }
  m_core.reset();
  GlobalBinding::Clear();
}

void InProcessCore::RegisterObject(const std::string& id, ObjectMaker maker) {
  std::lock_guard lock(m_mutex);
  m_makers[id] = std::move(maker);
}

std::vector<InProcessCore::LogLine> InProcessCore::Logs() const {
  std::lock_guard lock(m_mutex);
  return m_logs;
}

bool InProcessCore::HasLog(const std::string& fragment) const { return CountLogs(fragment) > 0; }

size_t InProcessCore::CountLogs(const std::string& fragment) const {
  std::lock_guard lock(m_mutex);
  size_t count = 0;
  // Adds at most one per line, however often the fragment occurs in it.
  for (const auto& line : m_logs) count += line.text.find(fragment) != std::string::npos;
  return count;
}

bool InProcessCore::WaitForLog(const std::string& fragment,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, timeout, [&] {
    for (const auto& line : m_logs) {
      if (line.text.find(fragment) != std::string::npos) return true;
    }
    return false;
  });
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so it is checked at least once even with a zero
  // timeout, and a condition that became true during the last sleep still counts.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace calm_nest::test
