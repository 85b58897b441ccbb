#pragma once

#include <functional>

#include "calm_nest/task.h"

namespace calm_nest {

// A serial executor on one of the core's pools. Tasks posted through either function never run
// concurrently with each other, run in posting order, and never run inside the posting call.
// The functions capture the underlying strand, which lives as long as this object.
struct GlobalStrand {
  std::function<void(const Task&)> m_post_function;
  std::function<void(Task&&)> m_move_post_function;
};

}  // namespace calm_nest
