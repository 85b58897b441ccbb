#include "io_runtime.h"

#include <exception>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "calm_nest/log.h"
#include "memory_return.h"

namespace calm_nest::network {

namespace {

// How long the last Release waits for queued work (closing sockets, final callbacks) to finish
// before it stops the context outright.
constexpr std::chrono::milliseconds kDrainGrace{2000};

thread_local bool t_on_io_thread = false;

}  // namespace

IoRuntime::IoRuntime() {
  for (size_t i = 0; i < m_budgets.size(); ++i) {
    const auto role = static_cast<ListenerRole>(i);
    m_budgets[i] = std::make_shared<ListenerBudget>(role, LimitsFor(m_settings, role));
  }
}

std::shared_ptr<ListenerBudget> IoRuntime::Budget(ListenerRole role) const {
  const auto index = static_cast<size_t>(role);
  return m_budgets[index < m_budgets.size() ? index : kBudgetedListenerRoles];
}

std::vector<ListenerCounters> IoRuntime::Counters() const {
  std::vector<ListenerCounters> counters;
  for (size_t i = 0; i < kBudgetedListenerRoles; ++i) counters.push_back(m_budgets[i]->Counters());
  return counters;
}

IoRuntime& IoRuntime::Instance() {
  // Never destroyed: sockets and queued tasks that outlive their users may still refer to the
  // context while the process exits. The threads are stopped by `stopper` on unload or exit.
  static IoRuntime* const instance = [] {
    auto* runtime = new IoRuntime();
#if defined(__SANITIZE_ADDRESS__)
    // The only pointer to it lives in this library's data, which is unmapped when the core unloads
    // the library; the leak checker runs after that and would report it and all it holds.
    __lsan_ignore_object(runtime);
#endif
    return runtime;
  }();
  struct Stopper {
    ~Stopper() { instance->StopAtUnload(); }
  };
  static Stopper stopper;
  return *instance;
}

void IoRuntime::StopAtUnload() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(m_mutex);
    if (!t_on_io_thread) threads.swap(m_threads);
    m_work.reset();
  }
  MemoryReturn::Instance().Stop();
  if (!threads.empty()) StopThreads(std::move(threads));
  for (std::thread& thread : m_threads) thread.detach();
}

bool IoRuntime::OnIoThread() { return t_on_io_thread; }

NetworkSettings IoRuntime::Settings() const {
  std::lock_guard lock(m_mutex);
  return m_settings;
}

void IoRuntime::Acquire() {
  std::unique_lock lock(m_mutex);
  m_thread_exited.wait(lock, [this] { return !m_stopping; });
  if (m_users++ > 0) return;
  m_settings = LoadNetworkSettings();
  for (const auto& budget : m_budgets) budget->SetLimits(LimitsFor(m_settings, budget->Role()));
  if (!m_threads.empty()) {
    // Threads left running by a Release on one of them: reuse them.
    if (!m_work) m_work.emplace(m_io.get_executor());
    return;
  }
  m_io.restart();
  m_work.emplace(m_io.get_executor());
  m_running_threads = m_settings.io_threads;
  for (uint32_t i = 0; i < m_settings.io_threads; ++i) {
    m_threads.emplace_back([this] { RunThread(); });
  }
  MemoryReturn::Instance().Start();
  CALM_LOG(kLogTrace, "started " + std::to_string(m_settings.io_threads) + " network threads");
}

void IoRuntime::Release() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(m_mutex);
    if (m_users > 0) --m_users;
    if (m_users > 0 || t_on_io_thread || m_stopping || m_threads.empty()) return;
    m_work.reset();
    threads.swap(m_threads);
    m_stopping = true;
  }
  MemoryReturn::Instance().Stop();
  StopThreads(std::move(threads));
}

void IoRuntime::StopThreads(std::vector<std::thread> threads) {
  {
    std::unique_lock lock(m_mutex);
    if (!m_thread_exited.wait_for(lock, kDrainGrace, [this] { return m_running_threads == 0; })) {
      CALM_LOG(kLogWarning, "network work did not drain in time; stopping the threads");
      m_io.stop();
    }
  }
  for (std::thread& thread : threads) thread.join();
  std::lock_guard lock(m_mutex);
  m_stopping = false;
  m_thread_exited.notify_all();
}

void IoRuntime::RunThread() {
  t_on_io_thread = true;
  for (;;) {
    try {
      m_io.run();
      break;
    } catch (const std::exception& error) {
      CALM_LOG(kLogError, std::string("unexpected exception in a network task: ") + error.what());
    } catch (...) {
      CALM_LOG(kLogError, "unexpected exception in a network task");
    }
  }
  std::lock_guard lock(m_mutex);
  --m_running_threads;
  m_thread_exited.notify_all();
}

bool IoRuntime::TryAddConnection(uint32_t cap) {
  uint32_t open = m_open_connections.load(std::memory_order_relaxed);
  do {
    if (open >= cap) return false;
  } while (!m_open_connections.compare_exchange_weak(open, open + 1, std::memory_order_relaxed));
  return true;
}

void IoRuntime::RemoveConnection() { m_open_connections.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace calm_nest::network
