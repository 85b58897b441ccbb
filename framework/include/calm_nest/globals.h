#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "calm_nest/task.h"

namespace calm_nest {

namespace base_factory {
class BaseFactory;
}
class IObject;
struct GlobalStrand;

// Per-library holders of the core's services. Every plug-in links its own copy of the framework,
// so each library has its own set of these statics; BaseFactory fills them once, on the core's
// main thread, before any object of the library exists. Afterwards they are only read, so the call
// operations below are safe from any thread without locking.

class GlobalLogger {
 public:
  // Drops the message while no log function is bound.
  static void Log(int level, std::string_view text);
  static bool IsBound();
  // False for a level below the bound function's minimum, so a caller can skip building the text.
  // Every level is enabled until the core names its minimum (SetMinLogLevel).
  static bool Enabled(int level) { return level >= m_min_level.load(std::memory_order_relaxed); }
  // Changes each time a log function is bound or cleared; log limiters start afresh on a change.
  static uint64_t BindingEpoch() { return m_binding_epoch.load(std::memory_order_acquire); }

 private:
  friend class base_factory::BaseFactory;
  friend struct GlobalBinding;
  // Binding a function enables every level again.
  static void SetFunction(LogFunction function);
  static void SetMinLevel(int level) { m_min_level.store(level, std::memory_order_relaxed); }
  static LogFunction m_log_function;
  static std::atomic<uint64_t> m_binding_epoch;
  static std::atomic<int> m_min_level;
};

class GlobalCreator {
 public:
  // Empty pointer while unbound.
  static std::shared_ptr<IObject> CreateObject(const std::string& id);

 private:
  friend class base_factory::BaseFactory;
  friend struct GlobalBinding;
  static CreateObjectFunction m_create_object_function;
};

class GlobalExecutor {
 public:
  // The three main-thread and copy forms drop the task while unbound; the two forms the system
  // relies on throw std::bad_function_call.
  static void PostToMainThread(const Task& task);
  static void MovePostToMainThread(Task&& task);
  static void PostToThreadPool(bool second_pool, const Task& task);
  static void MovePostToThreadPool(bool second_pool, Task&& task);
  static std::shared_ptr<GlobalStrand> CreateStrand(bool second_pool);

 private:
  friend class base_factory::BaseFactory;
  friend struct GlobalBinding;
  static PostToMainThreadFunction m_post_to_main_thread_function;
  static MovePostToMainThreadFunction m_move_post_to_main_thread_function;
  static PostToThreadPoolFunction m_post_to_thread_pool_function;
  static MovePostToThreadPoolFunction m_move_post_to_thread_pool_function;
  static CreateStrandFunction m_create_strand_function;
};

class GlobalTimer {
 public:
  // Both throw std::bad_function_call while unbound.
  static uint64_t StartTimer(uint64_t period_ms, Task&& task);
  static void KillTimer(uint64_t timer_id);

 private:
  friend class base_factory::BaseFactory;
  friend struct GlobalBinding;
  static StartTimerFunction m_start_timer_function;
  static KillTimerFunction m_kill_timer_function;
};

// Binds or clears every holder of the library it is compiled into at once. Used by in-process
// test harnesses that run plug-in classes without a core; product code binds through BaseFactory.
struct GlobalBinding {
  static void Bind(LogFunction log, CreateObjectFunction create, PostToMainThreadFunction post_main,
                   MovePostToMainThreadFunction move_post_main, PostToThreadPoolFunction post_pool,
                   MovePostToThreadPoolFunction move_post_pool, CreateStrandFunction strand,
                   StartTimerFunction start_timer, KillTimerFunction kill_timer);
  static void Clear();
};

}  // namespace calm_nest
