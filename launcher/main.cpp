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

#include "calm_nest/core/core.h"
#include "launcher_options.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

constexpr unsigned kUtf8CodePage = 65001;
constexpr int kExitSuccess = 0;
constexpr int kExitNoWorkdir = 1;
constexpr int kExitUsage = 2;
constexpr auto kPollPeriod = std::chrono::seconds(1);

std::atomic<bool> g_running{true};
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
  ssize_t written = ::write(STDOUT_FILENO, buffer, length);
  (void)written;
  g_running.store(false);
}

// Sleeps a full period on the steady clock, resuming when woken early.
void SleepFullPeriod() {
  const auto until = std::chrono::steady_clock::now() + kPollPeriod;
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
}

// Applies the command line: prints and says how to exit, or changes into the working directory
// and returns the modules directory to give the core (empty: the core's default).
std::optional<int> ApplyOptions(int argc, char** argv, std::string& modules) {
  namespace fs = boost::filesystem;
  using calm_nest::launcher::LauncherOptions;
  using calm_nest::launcher::LauncherUsage;
  const std::string program = argc > 0 ? fs::path(argv[0]).filename().string() : "launcher";
  const LauncherOptions options = calm_nest::launcher::ParseLauncherOptions(
      std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  switch (options.action) {
    case LauncherOptions::Action::kHelp:
      std::cout << LauncherUsage(program) << std::flush;
      return kExitSuccess;
    case LauncherOptions::Action::kVersion:
      std::cout << "calmnest " << CALMNEST_VERSION << std::endl;
      return kExitSuccess;
    case LauncherOptions::Action::kUsageError:
      std::cerr << program << ": " << options.error << "\n" << LauncherUsage(program);
      return kExitUsage;
    case LauncherOptions::Action::kRun:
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
  std::string modules;
  if (const std::optional<int> exit_status = ApplyOptions(argc, argv, modules)) {
    return *exit_status;
  }

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGABRT, OnSignal);
#ifdef SIGBREAK
  std::signal(SIGBREAK, OnSignal);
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
  // ThreadSanitizer build defers a handler until its thread next enters the runtime).
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
#endif
  try {
    calm_nest::core::Core core;
    if (!modules.empty()) core.SetModulesDirectory(modules);
    core.Start();
#ifndef _WIN32
    // One that came during the start is handled now.
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
#endif
    while (g_running.load()) SleepFullPeriod();
    core.Finish();
  } catch (...) {
    std::cout << " Произошло неизвестное исключение (unknown exception) "
              << boost::current_exception_diagnostic_information(true) << std::flush;
  }
  return 0;
}
