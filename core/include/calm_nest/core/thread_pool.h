#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "calm_nest/task.h"

namespace calm_nest::utility::threading {

// A fixed set of threads running one io_context; the execution context of the core's strands and
// timers. Schedule may be called from any thread, including the pool's own. The destructor lets
// the pool run every queued task and pending operation before it joins (so it must never run on a
// pool thread: joining itself throws boost::thread_resource_error).
class ThreadPool {
 public:
  explicit ThreadPool(size_t thread_count);
  ~ThreadPool();

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  boost::asio::io_context& GetIOService();

  void Schedule(Task&& task);
  void Schedule(const Task& task);

  // Abandons queued tasks: threads end once their current task returns.
  void StopHard();

  // Releases the work guard and waits up to `grace` for the queued work to drain; past that the
  // loop is stopped and the remaining tasks are abandoned. Returns false when it had to stop.
  bool Drain(std::chrono::milliseconds grace);

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  void JoinAll();

  std::unique_ptr<WorkGuard> m_work;
  boost::asio::io_context m_io_context;
  std::vector<boost::thread> m_threads;
};

}  // namespace calm_nest::utility::threading
