#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <mutex>

#include "calm_nest/task.h"

namespace calm_nest::core {

// A periodic timer on a pool's io_context. The task of one timer never overlaps itself: the next
// wait starts only after the task has returned. Stop may be called from any thread; m_mutex
// serialises re-arming against cancelling so that a stop can never miss a freshly started wait.
// The destructor busy-waits until the pending wait has completed, so it must never run inside the
// timer's own task nor on the only thread that could complete the wait.
class Timer {
 public:
  enum State : int32_t { Stopped = 0, Running = 1, Stopping = 2 };

  Timer(uint64_t period_ms, Task&& task, boost::asio::io_context& io_context);
  ~Timer();

  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void Start();
  // True when a running timer was switched to Stopping.
  bool Stop();
  State GetState() const { return m_state.load(); }

 private:
  void Timeout(const boost::system::error_code& error);
  void ArmLocked();

  uint64_t m_period;
  boost::asio::steady_timer m_timer;  // guarded by m_mutex
  Task m_task;
  std::atomic<State> m_state{Stopped};
  std::mutex m_mutex;
};

}  // namespace calm_nest::core
