/*
 * Runs posted tasks on a fixed set of threads that share one io_context. A work guard keeps the
 * threads waiting while idle, and each way of shutting down releases it before joining.
 */
#include "calm_nest/core/thread_pool.h"

#include <boost/asio/post.hpp>

namespace calm_nest::utility::threading {

ThreadPool::ThreadPool(size_t thread_count) : m_threads(thread_count) {
  // Must precede the threads: run() returns at once when it finds neither work nor a guard.
  m_work = std::make_unique<WorkGuard>(m_io_context.get_executor());
  for (auto& thread : m_threads) {
    thread = boost::thread([this] { m_io_context.run(); });
  }
}

ThreadPool::~ThreadPool() {
  m_work.reset();
  JoinAll();
  m_io_context.stop();
}

boost::asio::io_context& ThreadPool::GetIOService() { return m_io_context; }

void ThreadPool::Schedule(Task&& task) { boost::asio::post(m_io_context, std::move(task)); }

void ThreadPool::Schedule(const Task& task) { boost::asio::post(m_io_context, task); }

void ThreadPool::StopHard() {
  m_work.reset();
  m_io_context.stop();
  JoinAll();
}

bool ThreadPool::Drain(std::chrono::milliseconds grace) {
  m_work.reset();
  // One deadline serves all threads, so four threads with a grace of 3000 ms wait 3000 ms
  // together, not 12000.
  const auto deadline =
      boost::chrono::steady_clock::now() + boost::chrono::milliseconds(grace.count());
  bool drained = true;
  for (auto& thread : m_threads) {
    if (thread.joinable() && thread.get_id() != boost::this_thread::get_id() &&
        !thread.try_join_until(deadline)) {
      drained = false;
      break;
    }
  }
  if (!drained) m_io_context.stop();
  // Still waits for tasks already in progress, since stop() does not interrupt them.
  JoinAll();
  return drained;
}

void ThreadPool::JoinAll() {
  for (auto& thread : m_threads) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace calm_nest::utility::threading
