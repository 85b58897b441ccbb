#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "connection_budget.h"
#include "network_settings.h"

namespace calm_nest::network {

// The plug-in's io_context and the small thread set that runs it; one instance per library that
// is never destroyed, so every socket and queued task of the plug-in can rely on it.
//
// Users (the factory between Start and Stop, each started listener) bracket their use with
// Acquire and Release from any thread. The first Acquire reads the settings file and starts the
// threads; the last Release lets the queued work finish (connections closed by their listeners
// deliver their on_disconnected) and joins the threads, stopping the context after a grace period.
// A last Release made on one of the runtime's own threads cannot join them: the threads then stay
// up until the next Release made elsewhere or until the library is unloaded.
//
// m_mutex guards m_users, m_threads, m_work, m_settings and m_running; the connection count is an
// atomic of its own. The role budgets are made with the runtime and never replaced; each guards
// itself, and Acquire sets their limits under m_mutex (order: m_mutex, then a budget's lock).
// Exceptions thrown by a handler are caught on the thread, logged, and the thread returns to
// running the context.
class IoRuntime {
 public:
  static IoRuntime& Instance();

  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  void Acquire();
  void Release();

  boost::asio::io_context& Context() { return m_io; }
  // The settings read by the first Acquire (defaults before it).
  NetworkSettings Settings() const;
  // True on one of this runtime's threads.
  static bool OnIoThread();

  // Counts one more open connection unless `cap` are open already.
  bool TryAddConnection(uint32_t cap);
  void RemoveConnection();
  uint32_t OpenConnections() const { return m_open_connections.load(std::memory_order_relaxed); }

  // The budget every listener of `role` started with the runtime's settings draws on.
  std::shared_ptr<ListenerBudget> Budget(ListenerRole role) const;
  // The counters of every budgeted role, in ListenerRole order.
  std::vector<ListenerCounters> Counters() const;

 private:
  IoRuntime();
  ~IoRuntime() = default;
  // Joins threads still running when the library is unloaded or the process exits.
  void StopAtUnload();

  void RunThread();
  // Lets the threads drain the context and joins them; m_mutex must not be held.
  void StopThreads(std::vector<std::thread> threads);

  boost::asio::io_context m_io;
  mutable std::mutex m_mutex;
  std::condition_variable m_thread_exited;
  uint32_t m_users = 0;                // guarded by m_mutex
  uint32_t m_running_threads = 0;      // guarded by m_mutex
  bool m_stopping = false;             // guarded by m_mutex; threads being joined
  std::vector<std::thread> m_threads;  // guarded by m_mutex
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      m_work;                  // guarded by m_mutex
  NetworkSettings m_settings;  // guarded by m_mutex
  std::atomic<uint32_t> m_open_connections{0};
  // Indexed by ListenerRole, kUnassigned last.
  std::array<std::shared_ptr<ListenerBudget>, kBudgetedListenerRoles + 1> m_budgets;
};

// Holds one Acquire of the runtime for its lifetime.
class IoRuntimeUse {
 public:
  IoRuntimeUse() { IoRuntime::Instance().Acquire(); }
  ~IoRuntimeUse() { IoRuntime::Instance().Release(); }
  IoRuntimeUse(const IoRuntimeUse&) = delete;
  IoRuntimeUse& operator=(const IoRuntimeUse&) = delete;
};

}  // namespace calm_nest::network
