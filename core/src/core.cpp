#include "calm_nest/core/core.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <limits>
#include <string>
#include <string_view>
#include <thread>

#include "calm_nest/console_output.h"
#include "calm_nest/core/settings_secrets.h"
#include "calm_nest/factory.h"
#include "calm_nest/global_strand.h"
#include "calm_nest/object_ids.h"
#include "calm_nest/parse_number.h"

#ifdef _WIN32
#include <boost/filesystem/path.hpp>
#include <boost/locale/generator.hpp>
#endif

namespace calm_nest::core {

namespace {

constexpr uint64_t kDefaultMaxLogSize = 104857600;  // 100 MiB
constexpr unsigned kMegabyteShift = 20;
// A log smaller than a megabyte would rotate on every start's lines; above a terabyte a typo.
constexpr uint64_t kMinLogSizeMb = 1;
constexpr uint64_t kMaxLogSizeMb = uint64_t{1} << 20;
constexpr size_t kPoolThreads = 4;
constexpr const char* kSettingsFile = "settings.ini";
constexpr const char* kLogName = "log";
constexpr std::string_view kStartObjectId = object_ids::kConnectionHub;
constexpr std::string_view kTesterId = object_ids::kTester;
constexpr std::string_view kGuiId = object_ids::kConsoleView;
// How long a pool may take to run its remaining work at shutdown before the rest is abandoned, so a
// plug-in that keeps reposting work cannot keep the process from stopping.
constexpr std::chrono::milliseconds kPoolDrainGrace{3000};

}  // namespace

Core::Core()
    : m_max_log_size(kDefaultMaxLogSize),
      m_main_io_context(std::make_unique<boost::asio::io_context>()) {}

Core::~Core() {
  // Reached without Finish (a Start that threw part-way, or a caller that skipped Finish): bring
  // the threads down in the same safe order so that nothing is left joinable or half-loaded.
  if (m_state == 1 || m_thread_pool || m_main_thread.joinable()) {
    m_tester.reset();
    if (m_start_object) {
      m_start_object->Stop();
      m_start_object.reset();
    }
    ReleaseViewAndTimers();
    StopThreads();
    m_libraries.clear();
    m_objects.clear();
  }
}

void Core::Print(std::string_view text) {
  if (m_quiet) return;
  std::string line(text);
  line += '\n';
  g_standard_output.Write(line);
  // Whoever found it gone (the launcher's signal handler cannot log), the log hears of it once,
  // while the logger runs.
  if (g_standard_output.Gone() && m_logger_running && !m_standard_output_gone_logged) {
    m_standard_output_gone_logged = true;
    m_logger.Log(kLogWarning, kStandardOutputGone);
  }
}

void Core::Log(int level, std::string_view text) { m_logger.Log(level, text); }

void Core::LogAndPrint(std::string_view text) {
  m_logger.Log(kLogTrace, text);
  Print(text);
}

void Core::Error(std::string_view text) {
  m_logger.Log(kLogError, text);
  Print(text);
}

void Core::LoadConfig() {
  Print("Loading the config");
  m_settings = std::make_unique<SettingsFile>(SettingsFile::Read(kSettingsFile));
  m_settings_reader = std::make_unique<SettingsReader>(*m_settings);
  SectionReader logger = m_settings_reader->Section("Logger");
  m_min_log_level = logger.Choice("MIN_LOG_LEVEL", static_cast<int32_t>(kLogDebug),
                                  {{"DEBUG", kLogDebug},
                                   {"TRACE", kLogTrace},
                                   {"INFO", kLogInfo},
                                   {"WARNING", kLogWarning},
                                   {"ERROR", kLogError},
                                   {"FATAL", kLogFatal}});
  const uint64_t megabytes = logger.Number<uint64_t>(
      "MAX_LOG_SIZE_MB", kDefaultMaxLogSize >> kMegabyteShift, kMinLogSizeMb, kMaxLogSizeMb);
  m_max_log_size = megabytes << kMegabyteShift;
}

std::vector<SettingsProblem> Core::ReadPluginSettings() {
  for (auto& [name, module] : m_libraries) module->factory->ReadSettings(*m_settings_reader);
  m_settings_reader->AddUnknownNames();
  std::vector<SettingsProblem> problems = m_settings_reader->Problems();
  // In the order of the file, as an editor shows it; problems of the file as a whole first.
  std::stable_sort(
      problems.begin(), problems.end(),
      [](const SettingsProblem& a, const SettingsProblem& b) { return a.line < b.line; });
  for (const SettingsProblem& problem : problems) {
    m_logger.Log(problem.IsError() ? kLogError : kLogWarning, problem.text);
    if (m_quiet) {
      g_standard_output.Write(problem.text + "\n");
    } else {
      Print(problem.text);
    }
  }
  return problems;
}

size_t Core::CheckConfig() {
  m_quiet = true;
  LoadConfig();
  LoadLibs();
  const std::vector<SettingsProblem> problems = ReadPluginSettings();
  UnloadLibs();
  const size_t errors = static_cast<size_t>(std::count_if(
      problems.begin(), problems.end(), [](const SettingsProblem& p) { return p.IsError(); }));
  g_standard_output.Write(std::string(kSettingsFile) + ": " + std::to_string(errors) +
                          " error(s), " + std::to_string(problems.size() - errors) +
                          " warning(s)\n");
  return errors;
}

bool Core::Start() {
  if (m_state == 1) return true;

#ifdef _WIN32
  boost::filesystem::path::imbue(
      std::locale(std::locale(), new std::codecvt_utf8_utf16<wchar_t>()));
#endif
  // Elsewhere narrow paths are UTF-8 already.

  LoadConfig();

  Print("Starting the logger");
  m_logger.Start(kLogName, m_min_log_level, m_max_log_size);
  m_logger_running = true;
  if (const std::string warning = SettingsExposureWarning(kSettingsFile); !warning.empty()) {
    m_logger.Log(kLogWarning, warning);
    Print(warning);
  }

  LogAndPrint("Start of work streams");
  m_thread_pool = std::make_unique<utility::threading::ThreadPool>(kPoolThreads);
  m_second_thread_pool = std::make_unique<utility::threading::ThreadPool>(kPoolThreads);
  m_main_work = std::make_unique<WorkGuard>(m_main_io_context->get_executor());
  m_main_thread = std::thread([io = m_main_io_context.get()] { io->run(); });

  LoadLibs();

  const std::vector<SettingsProblem> problems = ReadPluginSettings();
  if (std::any_of(problems.begin(), problems.end(),
                  [](const SettingsProblem& problem) { return problem.IsError(); })) {
    // A server on guessed settings (the privileged default ports on every address, say) would be
    // a failure reported as success: nothing starts, and Finish takes down what did.
    Error("The settings have errors (see above); the server is not started");
    m_state = 1;
    return false;
  }

  LogAndPrint("Launching modules");
  for (auto& [name, module] : m_libraries) {
    LogAndPrint("Launching module " + name);
    module->factory->Start();
  }

  LogAndPrint("Loading and launching of the modules is complete");
  m_state = 1;

  const bool started = StartBootObjects();
  m_logger.Log(kLogTrace, "The launch is complete");
  return started;
}

bool Core::StartBootObjects() {
  LogAndPrint("Creating a start object " + std::string(kStartObjectId));
  std::shared_ptr<IObject> start_object = CreateObject(std::string(kStartObjectId));
  if (!start_object) {
    Error("Failed to create a startup module");
  } else if (auto boot = std::dynamic_pointer_cast<IBootObject>(start_object); !boot) {
    Error("Failed to convert the start module interface");
    return false;
  } else {
    m_start_object = boot;
    if (!m_start_object->Start()) {
      // A start object that is offered but cannot start means a server that serves nothing: the
      // self-check and the view are not started for it, and the caller ends the process.
      Error("Failed to start the starter module");
      m_start_object.reset();
      return false;
    }
    LogAndPrint("Launched");
  }

  if (auto tester_object = CreateObject(std::string(kTesterId))) {
    m_tester = std::dynamic_pointer_cast<ITester>(tester_object);
    if (m_tester) m_tester->Test();
  }

  if (auto gui_object = CreateObject(std::string(kGuiId))) {
    if (auto gui = std::dynamic_pointer_cast<IGui>(gui_object)) {
      m_gui = gui;
      m_gui->SetConnectionHub(start_object);
      if (m_gui->Start()) {
        // Console-only: under a service manager standard output is the journal, and a dashboard
        // that is off has nothing to announce there.
        if (m_gui->IsDrawing()) Print("GUI Launched");
      } else {
        Error("Failed to start the gui module");
        m_gui.reset();
      }
    }
  }
  return true;
}

void Core::Finish() {
  if (m_state != 1) return;

  LogAndPrint("Stopping the modules");
  m_tester.reset();
  if (m_start_object) {
    LogAndPrint("Stopping the starter module");
    m_start_object->Stop();
    m_start_object.reset();
  }
  for (auto& [name, module] : m_libraries) {
    LogAndPrint("Stopping the module " + name);
    module->factory->Stop();
  }

  ReleaseViewAndTimers();

  LogAndPrint("Stopping work flows");
  StopThreads();

  UnloadLibs();

  m_logger.Log(kLogTrace, "Successfully completed.");
  m_logger.Log(kLogTrace, "Stopping the logger.");
  m_logger_running = false;
  Print("Stopping the logger");
  m_logger.Stop();
  m_state = 2;
  Print("Stopped");
}

// Nothing else stops the console view, and periodic timers nobody killed would keep the timer pool
// busy for ever; both must go while the pools still run and before their libraries unload.
void Core::ReleaseViewAndTimers() {
  if (m_gui) {
    m_logger.Log(kLogTrace, "Stopping the console view");
    m_gui->Stop();
    m_gui.reset();
  }
  std::unordered_map<uint64_t, std::shared_ptr<Timer>> remaining;
  {
    std::lock_guard lock(m_timers_mutex);
    remaining.swap(m_timers);
  }
  if (!remaining.empty()) {
    m_logger.Log(kLogTrace, "Killing the remaining timers: " + std::to_string(remaining.size()));
  }
  for (auto& [id, timer] : remaining) timer->Stop();
  // Each destructor waits for its cancelled wait, which the still running pool completes.
  remaining.clear();
}

void Core::StopThreads() {
  m_main_work.reset();
  if (m_main_thread.joinable()) m_main_thread.join();
  // Tasks posted after the join never run; drop them now, while their code is still loaded.
  m_main_io_context = std::make_unique<boost::asio::io_context>();

  for (auto* pool : {&m_thread_pool, &m_second_thread_pool}) {
    if (!*pool) continue;
    // Drain first, while the pointer is still set: tasks that run during the drain may post more.
    if (!(*pool)->Drain(kPoolDrainGrace)) {
      m_logger.Log(kLogError, "A worker pool did not finish its work in time; the rest is dropped");
    }
    pool->reset();
  }
}

utility::threading::ThreadPool* Core::SelectPool(bool second_pool) {
  return second_pool ? m_second_thread_pool.get() : m_thread_pool.get();
}

std::shared_ptr<IObject> Core::CreateObject(const std::string& id) {
  std::shared_ptr<IObject> object;
  const auto it = m_objects.find(id);
  const bool registered = it != m_objects.end();
  if (registered) object = it->second->factory->CreateObject(id);
  if (!object) {
    m_logger.Log(kLogError, "Couldn't create the object " + id +
                                (registered ? "" : " the object is unregistered"));
  }
  return object;
}

void Core::PostToMainThread(const Task& task) { boost::asio::post(*m_main_io_context, task); }

void Core::MovePostToMainThread(Task&& task) {
  boost::asio::post(*m_main_io_context, std::move(task));
}

void Core::PostToThreadPool(bool second_pool, const Task& task) {
  if (auto* pool = SelectPool(second_pool)) pool->Schedule(task);
}

void Core::MovePostToThreadPool(bool second_pool, Task&& task) {
  if (auto* pool = SelectPool(second_pool)) pool->Schedule(std::move(task));
}

std::shared_ptr<GlobalStrand> Core::CreateStrand(bool second_pool) {
  auto strand_object = std::make_shared<GlobalStrand>();
  auto* pool = SelectPool(second_pool);
  if (!pool) return strand_object;
  auto strand = boost::asio::make_strand(pool->GetIOService());
  strand_object->m_post_function = [strand](const Task& task) { boost::asio::post(strand, task); };
  strand_object->m_move_post_function = [strand](Task&& task) {
    boost::asio::post(strand, std::move(task));
  };
  return strand_object;
}

uint64_t Core::StartTimer(uint64_t period_ms, Task&& task) {
  std::lock_guard lock(m_timers_mutex);
  const uint64_t id = ++m_timer_counter;
  if (!m_thread_pool) return id;  // after shutdown: the id is spent, nothing will fire
  auto timer = std::make_shared<Timer>(period_ms, std::move(task), m_thread_pool->GetIOService());
  timer->Start();
  m_timers.emplace(id, std::move(timer));
  return id;
}

void Core::KillTimer(uint64_t timer_id) {
  std::shared_ptr<Timer> stale;
  {
    std::lock_guard lock(m_timers_mutex);
    const auto it = m_timers.find(timer_id);
    if (it == m_timers.end()) return;
    if (it->second->Stop()) {
      if (m_thread_pool) {
        m_thread_pool->Schedule([this, timer_id, timer = it->second] {
          // Wait for the cancelled wait (or the running task) outside the lock: the timer's task
          // may itself be starting or killing timers.
          while (timer->GetState() != Timer::Stopped) std::this_thread::yield();
          std::lock_guard lock(m_timers_mutex);
          const auto found = m_timers.find(timer_id);
          if (found != m_timers.end() && found->second == timer) m_timers.erase(found);
        });
      }
      return;
    }
    stale = std::move(it->second);
    m_timers.erase(it);
    m_logger.Log(kLogError, "Failed to stop the timer. Id = " + std::to_string(timer_id));
  }
  // Out of the map at once. Destruction waits until the timer is Stopped, which may take until its
  // task returns; when this kill comes from that very task, waiting here would never end, so the
  // last reference goes to the pool instead.
  if (stale->GetState() == Timer::Stopped || !m_thread_pool) return;
  m_thread_pool->Schedule([timer = std::move(stale)] {});
}

}  // namespace calm_nest::core
