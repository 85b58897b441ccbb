/*
 * Runs posted calls on a fixed set of threads, in the order they were queued. Post adds a call
 * under the state's mutex and wakes one thread; Run takes it out under the same mutex and runs it
 * unlocked. Stop sets the flag, empties the queue, wakes every thread and waits for the calls
 * still running.
 */
#include "call_workers.h"

#include <exception>

#include "calm_nest/log.h"

namespace calm_nest::rest_api {

CallWorkers::CallWorkers(uint32_t threads, uint32_t max_queued)
    : m_state(std::make_shared<State>()) {
  m_state->max_queued = max_queued;
  std::lock_guard lock(m_threads_mutex);
  m_threads.reserve(threads);
  // The lambda holds the shared state and not this, because a detached worker may still be using
  // it after the destructor.
  for (uint32_t i = 0; i < threads; ++i) m_threads.emplace_back([state = m_state] { Run(state); });
}

CallWorkers::~CallWorkers() { Stop(); }

bool CallWorkers::Post(Call call) {
  {
    std::lock_guard lock(m_state->mutex);
    if (m_state->stopped || m_state->queue.size() >= m_state->max_queued) return false;
    m_state->queue.push_back(std::move(call));
  }
  m_state->wake.notify_one();
  return true;
}

void CallWorkers::Stop() {
  std::deque<Call> dropped;
  {
    std::lock_guard lock(m_state->mutex);
    m_state->stopped = true;
    dropped.swap(m_state->queue);
  }
  m_state->wake.notify_all();
  std::vector<std::thread> threads;
  {
    // Swapping the threads out lets a second Stop, such as the destructor's, find none left to
    // join.
    std::lock_guard lock(m_threads_mutex);
    threads.swap(m_threads);
  }
  for (std::thread& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
  }
  // The dropped calls' captures (responders among them) are released here, outside the lock.
}

void CallWorkers::Run(const std::shared_ptr<State>& state) {
  for (;;) {
    // Declared inside the loop so that a call's captures are released before the next wait, not
    // kept by an idle worker.
    Call call;
    {
      std::unique_lock lock(state->mutex);
      state->wake.wait(lock, [&] { return state->stopped || !state->queue.empty(); });
      if (state->stopped) return;
      call = std::move(state->queue.front());
      state->queue.pop_front();
    }
    // An exception that left the thread function would end the whole process.
    try {
      call();
    } catch (const std::exception& error) {
      CALM_LOG(kLogError, std::string("REST call failed: ") + error.what());
    } catch (...) {
      CALM_LOG(kLogError, "REST call failed");
    }
  }
}

}  // namespace calm_nest::rest_api
