#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "calm_nest/global_strand.h"
#include "calm_nest/globals.h"
#include "calm_nest/log.h"

namespace calm_nest {

// Drops a strong reference held by a task running on an object's own strand. When it is the last
// one, it is handed to the first pool and dropped there, so the object's destructor (which may wait
// for the object's strand tasks) never runs on that strand. Without a pool it is dropped here.
template <typename T>
void ReleaseOffStrand(std::shared_ptr<T> self) {
  if (self.use_count() != 1) return;
  try {
    GlobalExecutor::MovePostToThreadPool(false,
                                         [last = std::move(self)]() mutable { last.reset(); });
  } catch (const std::exception&) {
  }
}

// Posts `body` to an object's own strand with the only strong reference held by the task, so no
// reference is ever dropped on the notifying thread. `pending` counts the tasks in flight for the
// object's destructor to wait on. It goes down before the reference is let go, both when the task
// runs (the last reference is then dropped off the strand) and when the task is destroyed unrun
// (a pool abandoned at shutdown), so that destructor never waits for a task that cannot come.
// Returns false, with an ERROR line, when the strand cannot take the task.
template <typename T>
bool PostHoldingSelf(std::shared_ptr<T> self, const std::shared_ptr<GlobalStrand>& strand,
                     std::atomic<int64_t>& pending, std::function<void(T&)> body) {
  struct Owned {
    Owned(std::shared_ptr<T> object, std::atomic<int64_t>& counter)
        : self(std::move(object)), pending(&counter) {
      pending->fetch_add(1);
    }
    ~Owned() { Settle(); }  // runs before `self` is released
    void Settle() {
      if (pending) pending->fetch_sub(1);
      pending = nullptr;
    }
    std::shared_ptr<T> self;
    std::atomic<int64_t>* pending;
  };
  auto owned = std::make_shared<Owned>(std::move(self), pending);
  Task task = [owned, body = std::move(body)] {
    try {
      body(*owned->self);
    } catch (const std::exception& error) {
      CALM_LOG(kLogError, std::string("Исключение в задаче: ") + error.what());
    }
    owned->Settle();
    ReleaseOffStrand(std::move(owned->self));
  };
  owned.reset();
  try {
    if (!strand || !strand->m_move_post_function) throw std::runtime_error("нет strand");
    strand->m_move_post_function(std::move(task));
    return true;
  } catch (const std::exception& error) {
    CALM_LOG(kLogError, std::string("Не удалось поставить задачу: ") + error.what());
    return false;
  }
}

}  // namespace calm_nest
