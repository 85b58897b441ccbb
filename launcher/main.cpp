#include <unistd.h>

#include <atomic>
#include <boost/exception/diagnostic_information.hpp>
#include <chrono>
#include <clocale>
#include <csignal>
#include <iostream>
#include <thread>

#include "calm_nest/core/core.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

constexpr unsigned kUtf8CodePage = 65001;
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

}  // namespace

int main(int, char**) {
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

  try {
    calm_nest::core::Core core;
    core.Start();
    while (g_running.load()) SleepFullPeriod();
    core.Finish();
  } catch (...) {
    std::cout << " Произошло неизвестное исключение (unknown exception) "
              << boost::current_exception_diagnostic_information(true) << std::flush;
  }
  return 0;
}
