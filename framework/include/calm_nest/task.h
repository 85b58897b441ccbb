#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace calm_nest {

class IObject;
struct GlobalStrand;

// A unit of work for the core's threads, strands and timers.
using Task = std::function<void()>;

// Shapes of the nine core services bound into every factory, in slot order.
using LogFunction = std::function<void(int level, std::string_view text)>;
using CreateObjectFunction = std::function<std::shared_ptr<IObject>(const std::string& id)>;
using PostToMainThreadFunction = std::function<void(const Task& task)>;
using MovePostToMainThreadFunction = std::function<void(Task&& task)>;
using PostToThreadPoolFunction = std::function<void(bool second_pool, const Task& task)>;
using MovePostToThreadPoolFunction = std::function<void(bool second_pool, Task&& task)>;
using CreateStrandFunction = std::function<std::shared_ptr<GlobalStrand>(bool second_pool)>;
using StartTimerFunction = std::function<uint64_t(uint64_t period_ms, Task&& task)>;
using KillTimerFunction = std::function<void(uint64_t timer_id)>;

// Log levels shared by the whole system.
enum LogLevel : int {
  kLogDebug = 0,
  kLogTrace = 1,
  kLogInfo = 2,
  kLogWarning = 3,
  kLogError = 4,
  kLogFatal = 5,
};

}  // namespace calm_nest
