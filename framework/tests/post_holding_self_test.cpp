#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "calm_nest/global_strand.h"
#include "calm_nest/release_off_strand.h"

namespace calm_nest {
namespace {

// Waits in its destructor for its posted tasks, as the adapter and the authentication worker do.
struct Waiter {
  explicit Waiter(std::atomic<int>& ran_destructor) : destroyed(ran_destructor) {}
  ~Waiter() {
    while (pending.load() != 0) std::this_thread::yield();
    ++destroyed;
  }
  std::atomic<int64_t> pending{0};
  std::atomic<int>& destroyed;
};

// A strand that keeps tasks until told to run or drop them.
struct HeldStrand {
  std::shared_ptr<GlobalStrand> strand = std::make_shared<GlobalStrand>();
  std::vector<Task> tasks;
  HeldStrand() {
    strand->m_move_post_function = [this](Task&& task) { tasks.push_back(std::move(task)); };
  }
};

TEST(PostHoldingSelf, TaskKeepsTheObjectUntilItHasRun) {
  std::atomic<int> destroyed{0};
  HeldStrand held;
  int calls = 0;
  auto waiter = std::make_shared<Waiter>(destroyed);
  ASSERT_TRUE(PostHoldingSelf<Waiter>(waiter, held.strand, waiter->pending,
                                      [&](Waiter& self) { calls += self.pending.load() == 1; }));
  waiter.reset();
  EXPECT_EQ(destroyed.load(), 0);
  held.tasks.front()();
  EXPECT_EQ(calls, 1);
  held.tasks.clear();
  EXPECT_EQ(destroyed.load(), 1);
}

// A pool abandoned at shutdown destroys its tasks unrun: the object must still go away.
TEST(PostHoldingSelf, TaskDestroyedUnrunDoesNotStrandTheDestructor) {
  std::atomic<int> destroyed{0};
  HeldStrand held;
  auto waiter = std::make_shared<Waiter>(destroyed);
  ASSERT_TRUE(PostHoldingSelf<Waiter>(waiter, held.strand, waiter->pending, [](Waiter&) {}));
  waiter.reset();
  held.tasks.clear();
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(PostHoldingSelf, MissingStrandIsRefusedWithoutLeavingACount) {
  std::atomic<int> destroyed{0};
  auto waiter = std::make_shared<Waiter>(destroyed);
  EXPECT_FALSE(PostHoldingSelf<Waiter>(waiter, nullptr, waiter->pending, [](Waiter&) {}));
  EXPECT_EQ(waiter->pending.load(), 0);
}

}  // namespace
}  // namespace calm_nest
