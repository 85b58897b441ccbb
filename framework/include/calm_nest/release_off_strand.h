#pragma once

#include <exception>
#include <memory>
#include <utility>

#include "calm_nest/globals.h"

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

}  // namespace calm_nest
