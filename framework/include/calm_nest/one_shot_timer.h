#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "calm_nest/globals.h"
#include "calm_nest/log.h"

namespace calm_nest {

// Runs `task` once, `delay_ms` from now, on the timer pool, without holding a thread while it
// waits: a periodic timer of the core that kills itself on its first expiry. The task may fire
// before StartTimer has even returned its id (a zero delay), so whichever of the two sides learns
// of the other last does the kill.
inline void RunAfter(uint64_t delay_ms, Task task) {
  struct State {
    std::mutex mutex;
    uint64_t id = 0;     // guarded by mutex
    bool fired = false;  // guarded by mutex
  };
  auto state = std::make_shared<State>();
  const uint64_t id = GlobalTimer::StartTimer(delay_ms, [state, task = std::move(task)] {
    uint64_t to_kill = 0;
    {
      std::lock_guard lock(state->mutex);
      if (state->fired) return;
      state->fired = true;
      to_kill = state->id;
    }
    if (to_kill != 0) GlobalTimer::KillTimer(to_kill);
    try {
      task();
    } catch (const std::exception& error) {
      CALM_LOG(kLogError, std::string("A delayed task failed: ") + error.what());
    }
  });
  bool fired = false;
  {
    std::lock_guard lock(state->mutex);
    state->id = id;
    fired = state->fired;
  }
  if (fired) GlobalTimer::KillTimer(id);
}

}  // namespace calm_nest
