#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace calm_nest::rest_api {

// A few threads of the REST API's own that make the calls which block their caller (the register
// services), so that neither the network threads nor the core's pools wait on a device. The queue
// is bounded: Post refuses a call when it is full or the workers are stopped.
//
// Owned by the REST service. Post from any thread; Stop from any thread but a worker (a call made
// on a worker detaches that worker instead of joining it), after which queued calls are dropped
// unrun. The state's mutex guards the queue and the stopped flag; it is never held while a call
// runs.
class CallWorkers {
 public:
  using Call = std::function<void()>;

  CallWorkers(uint32_t threads, uint32_t max_queued);
  ~CallWorkers();
  CallWorkers(const CallWorkers&) = delete;
  CallWorkers& operator=(const CallWorkers&) = delete;

  bool Post(Call call);
  void Stop();

 private:
  // Shared with the threads, so that a worker detached by Stop outlives this object safely.
  struct State {
    size_t max_queued = 0;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Call> queue;  // guarded by mutex
    bool stopped = false;    // guarded by mutex
  };

  static void Run(const std::shared_ptr<State>& state);

  const std::shared_ptr<State> m_state;
  std::mutex m_threads_mutex;
  std::vector<std::thread> m_threads;  // guarded by m_threads_mutex
};

}  // namespace calm_nest::rest_api
