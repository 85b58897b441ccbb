#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "calm_nest/core/lib_loader.h"
#include "calm_nest/core/thread_pool.h"
#include "calm_nest/core/timer.h"
#include "calm_nest/logger/logger.h"
#include "calm_nest/object.h"
#include "calm_nest/settings_file.h"
#include "calm_nest/task.h"

namespace calm_nest {
struct GlobalStrand;
}

namespace calm_nest::core {

class CoreTestAccess;

// Turns the plug-in libraries of the modules directory into a running server and hands them the
// core's services (logging, object creation, posting, strands, timers).
//
// Threads: Start and Finish run on the launcher's main thread, never concurrently. The services
// bound into the factories run on any thread. m_objects and m_libraries are written only by Start
// and Finish, while no worker thread runs, and read without a lock in between. m_timers_mutex
// guards m_timers and m_timer_counter; it is never held while a timer task runs.
class Core {
 public:
  Core();
  ~Core();

  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Loads the plug-ins from `directory` instead of "modules" under the working directory. Takes
  // effect at the next Start; a relative path is taken from the working directory at that time.
  void SetModulesDirectory(std::string directory);

  // False when the start object is offered but could not be started (its Start said why in the
  // log): nothing is served, and the caller is expected to Finish and end with a failure status.
  // A start without any start object (no plug-in offers one) is not a failure.
  bool Start();
  void Finish();
  // Reads settings.ini with the core's reader and every plug-in's, starting nothing, and prints
  // each problem with its line to standard output. Returns the number of errors among them.
  size_t CheckConfig();

  // Writes a plain line of the caller's into the log (dropped before Start and after Finish).
  void Log(int level, std::string_view text);

 private:
  friend class CoreTestAccess;
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  // Reads settings.ini into m_settings and [Logger] through a fresh m_settings_reader.
  void LoadConfig();
  // Hands every loaded plug-in the settings to read and adds the warnings of unknown names. The
  // problems, each logged (errors at ERROR, the rest at WARNING) and printed.
  std::vector<SettingsProblem> ReadPluginSettings();

  std::vector<ModuleInfo> GetLibsPath();
  void LoadLibs();
  void UnloadLibs();

  std::shared_ptr<IObject> CreateObject(const std::string& id);
  void PostToMainThread(const Task& task);
  void MovePostToMainThread(Task&& task);
  void PostToThreadPool(bool second_pool, const Task& task);
  void MovePostToThreadPool(bool second_pool, Task&& task);
  std::shared_ptr<GlobalStrand> CreateStrand(bool second_pool);

  uint64_t StartTimer(uint64_t period_ms, Task&& task);
  void KillTimer(uint64_t timer_id);

  utility::threading::ThreadPool* SelectPool(bool second_pool);
  bool StartBootObjects();
  void ReleaseViewAndTimers();
  void StopThreads();

  // Prints a line to standard output, which may be gone (see ConsoleOutput).
  void Print(std::string_view text);
  void LogAndPrint(std::string_view text);
  void Error(std::string_view text);

  int32_t m_min_log_level = 0;
  uint64_t m_max_log_size;
  int32_t m_state = 0;
  std::map<std::string, std::shared_ptr<ModuleFactory>> m_libraries;
  std::map<std::string, std::shared_ptr<ModuleFactory>> m_objects;
  logger::Logger m_logger;
  std::unique_ptr<utility::threading::ThreadPool> m_second_thread_pool;
  std::unique_ptr<utility::threading::ThreadPool> m_thread_pool;
  // Held by pointer so that Finish can drop tasks left behind after the join together with the
  // loop itself, before the libraries whose code they hold are unloaded.
  std::unique_ptr<boost::asio::io_context> m_main_io_context;
  std::unique_ptr<WorkGuard> m_main_work;
  std::thread m_main_thread;
  uint64_t m_timer_counter = 0;  // guarded by m_timers_mutex
  // Shared so that a scheduled removal can wait for a timer to stop without holding the lock.
  std::unordered_map<uint64_t, std::shared_ptr<Timer>> m_timers;  // guarded by m_timers_mutex
  std::mutex m_timers_mutex;
  std::shared_ptr<ITester> m_tester;
  std::shared_ptr<IGui> m_gui;
  std::shared_ptr<IBootObject> m_start_object;
  std::string m_modules_directory;  // empty: the default list of module directories
  bool m_logger_running = false;    // between the logger's Start and Stop
  bool m_standard_output_gone_logged = false;
  bool m_quiet = false;  // CheckConfig: nothing is printed but the problems
  // settings.ini as read at the start, and the reader every plug-in reads it through; kept until
  // the next start, since the plug-ins' readers only add to the reader's problems.
  std::unique_ptr<SettingsFile> m_settings;
  std::unique_ptr<SettingsReader> m_settings_reader;
};

}  // namespace calm_nest::core
