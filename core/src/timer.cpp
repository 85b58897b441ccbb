/*
 * Repeats a task by arming one wait at a time: Timeout runs the task and then either re-arms or
 * reports Stopped, which is what the destructor waits for.
 */
#include "calm_nest/core/timer.h"

#include <chrono>
#include <thread>

namespace calm_nest::core {

namespace {

// now + period on the steady clock, saturating instead of overflowing.
std::chrono::steady_clock::time_point ExpiryAfter(uint64_t period_ms) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto headroom =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  // Compared before adding, so a period of UINT64_MAX yields the latest representable time rather
  // than wrapping into the past.
  if (period_ms >= static_cast<uint64_t>(headroom.count())) return Clock::time_point::max();
  return now + std::chrono::milliseconds(period_ms);
}

}  // namespace

Timer::Timer(uint64_t period_ms, Task&& task, boost::asio::io_context& io_context)
    : m_period(period_ms), m_timer(io_context), m_task(std::move(task)) {}

Timer::~Timer() {
  Stop();
  while (m_state.load() != Stopped) std::this_thread::yield();
}

void Timer::Start() {
  std::lock_guard lock(m_mutex);
  if (m_state.load() != Stopped) return;
  m_state.store(Running);
  ArmLocked();
}

void Timer::ArmLocked() {
  // Counted from the end of the previous run: a 100 ms period with a 30 ms task starts about every
  // 130 ms.
  m_timer.expires_at(ExpiryAfter(m_period));
  m_timer.async_wait([this](const boost::system::error_code& error) { Timeout(error); });
}

void Timer::Timeout(const boost::system::error_code& error) {
  if (error) {
    // Last touch of this object: the destructor may free it as soon as it sees Stopped.
    m_state.store(Stopped);
    return;
  }
  m_task();
  {
    std::lock_guard lock(m_mutex);
    if (m_state.load() == Running) {
      ArmLocked();
      return;
    }
  }
  // Stored after the lock is released, because a waiting destructor may free m_mutex as soon as it
  // sees Stopped.
  m_state.store(Stopped);
}

bool Timer::Stop() {
  std::lock_guard lock(m_mutex);
  if (m_state.load() != Running) return false;
  // A Timeout that is running its task will see this and not re-arm. If the wait had already
  // expired, the task can still run once more.
  m_state.store(Stopping);
  try {
    m_timer.cancel();
  } catch (const boost::system::system_error&) {
    m_state.store(Stopped);
    return false;
  }
  return true;
}

}  // namespace calm_nest::core
