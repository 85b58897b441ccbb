#pragma once

#include <memory>
#include <string>

#include "calm_nest/core/core.h"
#include "calm_nest/global_strand.h"

namespace calm_nest::core {

// Reaches the core's private services from tests, exactly as the functions bound into a factory do.
class CoreTestAccess {
 public:
  static std::shared_ptr<IObject> CreateObject(Core& core, const std::string& id) {
    return core.CreateObject(id);
  }
  static void PostToMainThread(Core& core, Task task) {
    core.MovePostToMainThread(std::move(task));
  }
  static void PostToThreadPool(Core& core, bool second_pool, Task task) {
    core.MovePostToThreadPool(second_pool, std::move(task));
  }
  static std::shared_ptr<GlobalStrand> CreateStrand(Core& core, bool second_pool) {
    return core.CreateStrand(second_pool);
  }
  static uint64_t StartTimer(Core& core, uint64_t period_ms, Task task) {
    return core.StartTimer(period_ms, std::move(task));
  }
  static void KillTimer(Core& core, uint64_t id) { core.KillTimer(id); }
  static size_t TimerCount(Core& core) {
    std::lock_guard lock(core.m_timers_mutex);
    return core.m_timers.size();
  }
  static int32_t MinLogLevel(const Core& core) { return core.m_min_log_level; }
  static uint64_t MaxLogSize(const Core& core) { return core.m_max_log_size; }
  static void LoadConfig(Core& core) { core.LoadConfig(); }
  // Whether the last LoadConfig found an error in the file or in [Logger].
  static bool SettingsHaveErrors(const Core& core) { return core.m_settings_reader->HasErrors(); }
  static int32_t State(const Core& core) { return core.m_state; }
};

}  // namespace calm_nest::core
