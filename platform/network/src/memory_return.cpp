/*
 * Counts freed buffer bytes and, past a threshold, trims the heap from a timer in two passes. A
 * non-null m_timer means a pass is pending, which limits the cycle to one timer at a time; Stop
 * cancels it and clears the count.
 */
#include "memory_return.h"

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace calm_nest::network {

MemoryReturn& MemoryReturn::Instance() {
  static MemoryReturn* const instance = [] {
    auto* memory_return = new MemoryReturn();
#if defined(__SANITIZE_ADDRESS__)
    // As the io runtime's: the one pointer lives in this library's data, unmapped when the core
    // unloads the library, before the leak checker runs.
    __lsan_ignore_object(memory_return);
#endif
    return memory_return;
  }();
  return *instance;
}

void MemoryReturn::Start() {
  std::lock_guard lock(m_mutex);
  m_running = true;
}

void MemoryReturn::Stop() {
  std::lock_guard lock(m_mutex);
  m_running = false;
  m_freed = 0;
  if (m_timer) m_timer->cancel();
  m_timer.reset();
}

uint64_t MemoryReturn::Returns() const {
  std::lock_guard lock(m_mutex);
  return m_returns;
}

void MemoryReturn::Released(size_t bytes, boost::asio::io_context& io) {
  std::lock_guard lock(m_mutex);
  m_freed += bytes;
  // Bytes are counted even when no timer is armed: two releases of 600 KiB pass the 1 MiB
  // threshold together, and the second arms the timer.
  if (!m_running || m_timer || m_freed < kReturnAfterFreedBytes) return;
  ArmLocked(io, kReturnDelay, true);
}

void MemoryReturn::ArmLocked(boost::asio::io_context& io, std::chrono::milliseconds delay,
                             bool first) {
  m_timer = std::make_shared<boost::asio::steady_timer>(io, delay);
  // The handler keeps its own reference to the timer, so resetting m_timer does not destroy it
  // early. A cancelled wait arrives with an error and trims nothing.
  m_timer->async_wait([this, &io, first, timer = m_timer](const boost::system::error_code& error) {
    if (!error) OnTimer(io, first);
  });
}

void MemoryReturn::OnTimer(boost::asio::io_context& io, bool first) {
  // Runs before the lock is taken, so threads calling Released do not wait for the trim.
  malloc_trim(0);
  std::lock_guard lock(m_mutex);
  ++m_returns;
  m_timer.reset();
  if (!m_running) return;
  // The count restarts after the first pass, so the second pass begins a new cycle only if another
  // 1 MiB was freed in between.
  if (first) {
    m_freed = 0;
    ArmLocked(io, kSecondReturnDelay, false);
  } else if (m_freed >= kReturnAfterFreedBytes) {
    ArmLocked(io, kReturnDelay, true);
  }
}

}  // namespace calm_nest::network
