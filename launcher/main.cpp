#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <clocale>
#include <csignal>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "calm_nest/console_output.h"
#include "calm_nest/core/core.h"
#include "calm_nest/task.h"
#include "launcher_options.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

constexpr unsigned kUtf8CodePage = 65001;
constexpr int kExitSuccess = 0;
constexpr int kExitNoWorkdir = 1;
constexpr int kExitUsage = 2;
// The server did not start (a required listener, its TLS certificate, the cluster): systemd's
// Restart=on-failure needs a failure status to act on.
constexpr int kExitStartFailed = 3;
// --check-config found an error in the settings.
constexpr int kExitBadConfig = 1;
constexpr auto kPollPeriod = std::chrono::seconds(1);

std::atomic<bool> g_running{true};
std::atomic<bool> g_hangup{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Only async-signal-safe calls here: the message is assembled by hand and written with write(2).
extern "C" void OnSignal(int signal_number) {
  char buffer[64];
  constexpr char kPrefix[] = "Перехвачен сигнал ";
  size_t length = 0;
  for (size_t i = 0; i + 1 < sizeof(kPrefix); ++i) buffer[length++] = kPrefix[i];
  char digits[12];
  size_t digit_count = 0;
  unsigned value = signal_number < 0 ? 0u : static_cast<unsigned>(signal_number);
  do {
    digits[digit_count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (digit_count > 0) buffer[length++] = digits[--digit_count];
  buffer[length++] = '\n';
  calm_nest::g_standard_output.Write(std::string_view(buffer, length));
  g_running.store(false);
}

// SIGHUP asks to re-read configuration. The REST API installs its own handler (it re-reads its
// key file) while it runs; this one stands in whenever it does not, so that a hang-up never ends
// the process. The main loop logs it, outside the handler.
extern "C" void OnHangup(int) { g_hangup.store(true); }

// Sleeps a full period on the steady clock, resuming when woken early.
void SleepFullPeriod() {
  const auto until = std::chrono::steady_clock::now() + kPollPeriod;
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
}

// Applies the command line: prints and says how to exit, or changes into the working directory
// and returns the modules directory to give the core (empty: the core's default).
std::optional<int> ApplyOptions(int argc, char** argv, std::string& modules, bool& check_config) {
  namespace fs = boost::filesystem;
  using calm_nest::launcher::LauncherOptions;
  using calm_nest::launcher::LauncherUsage;
  const std::string program = argc > 0 ? fs::path(argv[0]).filename().string() : "launcher";
  const LauncherOptions options = calm_nest::launcher::ParseLauncherOptions(
      std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  switch (options.action) {
    case LauncherOptions::Action::kHelp:
      calm_nest::g_standard_output.Write(LauncherUsage(program));
      return kExitSuccess;
    case LauncherOptions::Action::kVersion:
      calm_nest::g_standard_output.Write(std::string("calmnest ") + CALMNEST_VERSION + "\n");
      return kExitSuccess;
    case LauncherOptions::Action::kUsageError:
      std::cerr << program << ": " << options.error << "\n" << LauncherUsage(program);
      return kExitUsage;
    case LauncherOptions::Action::kRun:
      break;
    case LauncherOptions::Action::kCheckConfig:
      check_config = true;
      break;
  }
  // A relative --modules names a directory as seen from where the launcher was started.
  if (!options.modules.empty()) modules = fs::absolute(options.modules).string();
  if (!options.workdir.empty()) {
    boost::system::error_code error;
    fs::current_path(options.workdir, error);
    if (error) {
      std::cerr << program << ": cannot use " << options.workdir
                << " as the working directory: " << error.message() << std::endl;
      return kExitNoWorkdir;
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // A standard output whose reader has gone must not end the process: writes to it fail with
  // EPIPE instead, and ConsoleOutput stops printing there.
  std::signal(SIGPIPE, SIG_IGN);
  std::string modules;
  bool check_config = false;
  if (const std::optional<int> exit_status = ApplyOptions(argc, argv, modules, check_config)) {
    return *exit_status;
  }
  if (check_config) {
    calm_nest::core::Core core;
    if (!modules.empty()) core.SetModulesDirectory(modules);
    return core.CheckConfig() == 0 ? kExitSuccess : kExitBadConfig;
  }

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGABRT, OnSignal);
#ifdef SIGBREAK
  std::signal(SIGBREAK, OnSignal);
#endif
#ifdef SIGHUP
  std::signal(SIGHUP, OnHangup);
#endif
  std::setlocale(LC_ALL, "ru_RU.UTF-8");
#ifdef _WIN32
  SetConsoleCP(kUtf8CodePage);
  SetConsoleOutputCP(kUtf8CodePage);
#else
  (void)kUtf8CodePage;
#endif

#ifndef _WIN32
  // A stop signal is taken by this thread, which waits for it: the threads the core starts inherit
  // a mask that blocks it. Given to a thread blocked elsewhere it could wait there (a
  // ThreadSanitizer build defers a handler until its thread next enters the runtime). A hang-up
  // is taken here too, whichever handler is installed for it.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
#endif
  int exit_status = kExitSuccess;
  try {
    calm_nest::core::Core core;
    if (!modules.empty()) core.SetModulesDirectory(modules);
    const bool started = core.Start();
#ifndef _WIN32
    // One that came during the start is handled now.
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
#endif
    if (!started) {
      core.Log(calm_nest::kLogError, "The server did not start; stopping with exit status " +
                                         std::to_string(kExitStartFailed));
      exit_status = kExitStartFailed;
    }
    while (started && g_running.load()) {
      SleepFullPeriod();
      if (g_hangup.exchange(false)) {
        core.Log(calm_nest::kLogInfo,
                 "SIGHUP: nothing to re-read (the REST API and its key file are not in use); "
                 "ignored");
      }
    }
    core.Finish();
  } catch (...) {
    calm_nest::g_standard_output.Write(" Произошло неизвестное исключение (unknown exception) " +
                                       boost::current_exception_diagnostic_information(true));
  }
  return exit_status;
}
