#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "calm_nest/core/core.h"
#include "calm_nest/object.h"
#include "temp_dir.h"

namespace calm_nest::test {

// Runs plug-in classes inside a test binary: a real Core (pools, strands, timers, main loop) is
// started in a temporary working directory without modules, and the service holders of the test
// binary's own framework copy are bound to it, as a factory would bind them in a plug-in.
// Objects the code under test creates by id come from factories registered with RegisterObject.
// Every log line is also captured for assertions. One instance per test at a time.
class InProcessCore {
 public:
  struct LogLine {
    int level;
    std::string text;
  };
  using ObjectMaker = std::function<std::shared_ptr<IObject>()>;

  InProcessCore();
  ~InProcessCore();

  InProcessCore(const InProcessCore&) = delete;
  InProcessCore& operator=(const InProcessCore&) = delete;

  void RegisterObject(const std::string& id, ObjectMaker maker);
  template <typename T>
  void RegisterType(const std::string& id) {
    RegisterObject(id, [] { return std::static_pointer_cast<IObject>(std::make_shared<T>()); });
  }

  std::vector<LogLine> Logs() const;
  bool HasLog(const std::string& fragment) const;
  size_t CountLogs(const std::string& fragment) const;
  // Waits until a captured line contains `fragment`.
  bool WaitForLog(const std::string& fragment,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  core::Core& GetCore() { return *m_core; }
  const TempDir& Dir() const { return m_dir; }

 private:
  TempDir m_dir;
  std::unique_ptr<core::Core> m_core;
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::vector<LogLine> m_logs;                  // guarded by m_mutex
  std::map<std::string, ObjectMaker> m_makers;  // guarded by m_mutex
};

// Polls `condition` until it holds or `timeout` passes.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace calm_nest::test
