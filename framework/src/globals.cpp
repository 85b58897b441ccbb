#include "calm_nest/globals.h"

#include <functional>
#include <utility>

#include "calm_nest/factory.h"
#include "calm_nest/global_strand.h"
#include "calm_nest/object.h"

namespace calm_nest {

LogFunction GlobalLogger::m_log_function;
std::atomic<uint64_t> GlobalLogger::m_binding_epoch{0};
std::atomic<int> GlobalLogger::m_min_level{0};
CreateObjectFunction GlobalCreator::m_create_object_function;
PostToMainThreadFunction GlobalExecutor::m_post_to_main_thread_function;
MovePostToMainThreadFunction GlobalExecutor::m_move_post_to_main_thread_function;
PostToThreadPoolFunction GlobalExecutor::m_post_to_thread_pool_function;
MovePostToThreadPoolFunction GlobalExecutor::m_move_post_to_thread_pool_function;
CreateStrandFunction GlobalExecutor::m_create_strand_function;
StartTimerFunction GlobalTimer::m_start_timer_function;
KillTimerFunction GlobalTimer::m_kill_timer_function;

void GlobalLogger::Log(int level, std::string_view text) {
  if (m_log_function) m_log_function(level, text);
}

bool GlobalLogger::IsBound() { return static_cast<bool>(m_log_function); }

void GlobalLogger::SetFunction(LogFunction function) {
  m_log_function = std::move(function);
  m_min_level.store(0, std::memory_order_relaxed);
  m_binding_epoch.fetch_add(1, std::memory_order_acq_rel);
}

// A null result also covers the case where no creator is installed, so it does not by itself mean
// that the id is unknown.
std::shared_ptr<IObject> GlobalCreator::CreateObject(const std::string& id) {
  if (!m_create_object_function) return nullptr;
  return m_create_object_function(id);
}

void GlobalExecutor::PostToMainThread(const Task& task) {
  if (m_post_to_main_thread_function) m_post_to_main_thread_function(task);
}

void GlobalExecutor::MovePostToMainThread(Task&& task) {
  // With an empty slot the task is neither run nor moved from, because std::move is only a cast;
  // the caller still owns it.
  if (m_move_post_to_main_thread_function) m_move_post_to_main_thread_function(std::move(task));
}

void GlobalExecutor::PostToThreadPool(bool second_pool, const Task& task) {
  if (m_post_to_thread_pool_function) m_post_to_thread_pool_function(second_pool, task);
}

void GlobalExecutor::MovePostToThreadPool(bool second_pool, Task&& task) {
  // Precondition: the slot is filled, since it is called directly. The same holds for
  // CreateStrand, StartTimer and KillTimer.
  m_move_post_to_thread_pool_function(second_pool, std::move(task));
}

std::shared_ptr<GlobalStrand> GlobalExecutor::CreateStrand(bool second_pool) {
  return m_create_strand_function(second_pool);
}

uint64_t GlobalTimer::StartTimer(uint64_t period_ms, Task&& task) {
  return m_start_timer_function(period_ms, std::move(task));
}

void GlobalTimer::KillTimer(uint64_t timer_id) { m_kill_timer_function(timer_id); }

void GlobalBinding::Bind(LogFunction log, CreateObjectFunction create,
                         PostToMainThreadFunction post_main,
                         MovePostToMainThreadFunction move_post_main,
                         PostToThreadPoolFunction post_pool,
                         MovePostToThreadPoolFunction move_post_pool, CreateStrandFunction strand,
                         StartTimerFunction start_timer, KillTimerFunction kill_timer) {
  GlobalLogger::SetFunction(std::move(log));
  GlobalCreator::m_create_object_function = std::move(create);
  GlobalExecutor::m_post_to_main_thread_function = std::move(post_main);
  GlobalExecutor::m_move_post_to_main_thread_function = std::move(move_post_main);
  GlobalExecutor::m_post_to_thread_pool_function = std::move(post_pool);
  GlobalExecutor::m_move_post_to_thread_pool_function = std::move(move_post_pool);
  GlobalExecutor::m_create_strand_function = std::move(strand);
  GlobalTimer::m_start_timer_function = std::move(start_timer);
  GlobalTimer::m_kill_timer_function = std::move(kill_timer);
}

// Replacing the slots also destroys the old callables with whatever they captured. Afterwards
// IsBound is false, Log is silent and CreateObject returns null.
void GlobalBinding::Clear() { Bind({}, {}, {}, {}, {}, {}, {}, {}, {}); }

namespace base_factory {

void BaseFactory::SetLogFunction(LogFunction function) {
  GlobalLogger::SetFunction(std::move(function));
}
void BaseFactory::SetMinLogLevel(int level) { GlobalLogger::SetMinLevel(level); }
void BaseFactory::SetCreateObjectFunction(CreateObjectFunction function) {
  GlobalCreator::m_create_object_function = std::move(function);
}
void BaseFactory::SetPostToMainThreadFunction(PostToMainThreadFunction function) {
  GlobalExecutor::m_post_to_main_thread_function = std::move(function);
}
void BaseFactory::SetMovePostToMainThreadFunction(MovePostToMainThreadFunction function) {
  GlobalExecutor::m_move_post_to_main_thread_function = std::move(function);
}
void BaseFactory::SetPostToThreadPoolFunction(PostToThreadPoolFunction function) {
  GlobalExecutor::m_post_to_thread_pool_function = std::move(function);
}
void BaseFactory::SetMovePostToThreadPoolFunction(MovePostToThreadPoolFunction function) {
  GlobalExecutor::m_move_post_to_thread_pool_function = std::move(function);
}
void BaseFactory::SetCreateStrandFunction(CreateStrandFunction function) {
  GlobalExecutor::m_create_strand_function = std::move(function);
}
void BaseFactory::SetStartTimerFunction(StartTimerFunction function) {
  GlobalTimer::m_start_timer_function = std::move(function);
}
void BaseFactory::SetKillTimerFunction(KillTimerFunction function) {
  GlobalTimer::m_kill_timer_function = std::move(function);
}

}  // namespace base_factory
}  // namespace calm_nest
