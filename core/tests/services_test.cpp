/*
 * Checks a running core through the global timer and executor entry points, then its start and
 * shutdown directly. Cases built on the fixture get a fresh core each, so ids and logs start
 * clean. Tasks run on the core's threads and report through atomics, promises or locked vectors,
 * which the test thread polls with WaitUntil. Because many tasks capture locals by reference, a
 * case has to see its timers gone or its tasks finished before it returns. The last cases use
 * their own core to control when it stops.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "calm_nest/global_strand.h"
#include "calm_nest/globals.h"
#include "core_test_access.h"
#include "in_process_core.h"

namespace calm_nest::core {
namespace {

using namespace std::chrono_literals;
using test::InProcessCore;
using test::WaitUntil;

class CoreServicesTest : public testing::Test {
 protected:
  // Reads the log file again on each call, so a check sees what has been written up to that
  // moment.
  std::string CoreLog() const { return m_core.Dir().Read("logs/log.txt"); }
  Core& GetCore() { return m_core.GetCore(); }

  // Being a fixture member, the core is destroyed after the test body's locals. A timer still
  // running at the end of a body would therefore write to dead variables.
  InProcessCore m_core;
};

TEST_F(CoreServicesTest, TimerIdsStartAtOneAndFollowEachOther) {
  const uint64_t first = GlobalTimer::StartTimer(1000, [] {});
  const uint64_t second = GlobalTimer::StartTimer(1000, [] {});
  // The exact value holds only because this core is new and no earlier timer has taken an id.
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  GlobalTimer::KillTimer(first);
  GlobalTimer::KillTimer(second);
  EXPECT_TRUE(WaitUntil([&] { return CoreTestAccess::TimerCount(GetCore()) == 0; }));
}

TEST_F(CoreServicesTest, TimerFiresRepeatedlyAndNeverOverlapsItself) {
  std::atomic<int> fired{0};
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  const uint64_t id = GlobalTimer::StartTimer(1, [&] {
    // fetch_add returns the count before the addition, so anything but 0 means another run is
    // still between the add and the sub.
    if (inside.fetch_add(1) != 0) overlapped = true;
    // Sleeping for twice the period makes the next expiry fall due while this run is still inside,
    // which is the situation the test needs.
    std::this_thread::sleep_for(2ms);
    inside.fetch_sub(1);
    ++fired;
  });
  ASSERT_TRUE(WaitUntil([&] { return fired.load() >= 5; }));
  GlobalTimer::KillTimer(id);
  // The task may run once more after the kill; it uses this frame's variables.
  ASSERT_TRUE(WaitUntil([&] { return CoreTestAccess::TimerCount(GetCore()) == 0; }));
  EXPECT_FALSE(overlapped.load());
}

// A kill may race with an expiry already queued: one more run is allowed, none after that.
TEST_F(CoreServicesTest, KilledTimerStopsFiring) {
  std::atomic<int> fired{0};
  const uint64_t id = GlobalTimer::StartTimer(1, [&] { ++fired; });
  ASSERT_TRUE(WaitUntil([&] { return fired.load() >= 3; }));
  GlobalTimer::KillTimer(id);
  const int at_kill = fired.load();
  ASSERT_TRUE(WaitUntil([&] { return CoreTestAccess::TimerCount(GetCore()) == 0; }));
  // Long enough for about thirty periods, so a timer that survived the kill would pass the bound
  // of one extra run by far.
  std::this_thread::sleep_for(30ms);
  EXPECT_LE(fired.load(), at_kill + 1);
}

TEST_F(CoreServicesTest, ZeroPeriodFiresContinuously) {
  std::atomic<int> fired{0};
  const uint64_t id = GlobalTimer::StartTimer(0, [&] { ++fired; });
  // A high count shows that a zero period means repeating without pause, not firing once.
  EXPECT_TRUE(WaitUntil([&] { return fired.load() >= 1000; }));
  GlobalTimer::KillTimer(id);
  EXPECT_TRUE(WaitUntil([&] { return CoreTestAccess::TimerCount(GetCore()) == 0; }));
}

TEST_F(CoreServicesTest, TimerKilledFromItsOwnTaskIsRemovedAfterTheTaskReturns) {
  std::atomic<uint64_t> id{0};
  std::atomic<int> fired{0};
  std::promise<void> started;
  auto started_future = started.get_future();
  id = GlobalTimer::StartTimer(1, [&] {
    // The timer may fire before StartTimer's result is stored in id. Waiting here keeps the task
    // from killing id 0; once the promise is set, later runs pass straight through.
    started_future.wait();
    if (++fired == 1) {
      GlobalTimer::KillTimer(id);
      // Still registered until this task returns and the scheduled removal runs.
      EXPECT_EQ(CoreTestAccess::TimerCount(GetCore()), 1u);
    }
  });
  started.set_value();
  EXPECT_TRUE(WaitUntil([&] { return CoreTestAccess::TimerCount(GetCore()) == 0; }));
  // The kill came from inside the first run, so no further run may follow it, unlike a kill from
  // another thread.
  EXPECT_EQ(fired.load(), 1);
}

// The first kill lands while the task runs, so its removal cannot have happened yet.
TEST_F(CoreServicesTest, SecondKillLogsAndRemovesAtOnce) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> first{true};
  // released is captured by value because the second kill removes the timer while this task still
  // waits, so the task may outlast the test's frame. After the wait it touches none of the
  // captured locals.
  const uint64_t id = GlobalTimer::StartTimer(1, [&, released] {
    if (!first.exchange(false)) return;
    entered.set_value();
    released.wait();
  });
  // Killing only after the task has entered guarantees that the first removal is still held up by
  // the running task.
  entered.get_future().wait();
  GlobalTimer::KillTimer(id);
  EXPECT_EQ(CoreTestAccess::TimerCount(GetCore()), 1u);
  GlobalTimer::KillTimer(id);
  EXPECT_EQ(CoreTestAccess::TimerCount(GetCore()), 0u);
  release.set_value();
  EXPECT_NE(CoreLog().find("Failed to stop the timer. Id = " + std::to_string(id)),
            std::string::npos);
}

// Both kills come from inside the timer's own task: the second must not wait for that task.
TEST_F(CoreServicesTest, DoubleKillFromOwnTaskDoesNotHang) {
  std::atomic<uint64_t> id{0};
  std::atomic<bool> done{false};
  std::promise<void> started;
  auto started_future = started.get_future();
  id = GlobalTimer::StartTimer(1, [&] {
    started_future.wait();
    // Lets only one run do the kills; a run that was already queued returns here.
    if (done.exchange(true)) return;
    GlobalTimer::KillTimer(id);
    GlobalTimer::KillTimer(id);
  });
  started.set_value();
  // done is set before the two kills, so it must be combined with the empty timer count to show
  // that they took effect.
  EXPECT_TRUE(WaitUntil([&] { return done.load() && CoreTestAccess::TimerCount(GetCore()) == 0; }));
}

TEST_F(CoreServicesTest, TimerTaskMayStartAndKillOtherTimers) {
  std::atomic<int> inner_fired{0};
  std::atomic<bool> done{false};
  const uint64_t outer = GlobalTimer::StartTimer(1, [&] {
    if (done.exchange(true)) return;
    const uint64_t inner = GlobalTimer::StartTimer(1, [&] { ++inner_fired; });
    // Here the kill comes from a task of a different timer. The inner timer may or may not have
    // fired by then, so inner_fired is not checked.
    GlobalTimer::KillTimer(inner);
  });
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
  GlobalTimer::KillTimer(outer);
  EXPECT_TRUE(WaitUntil([&] { return CoreTestAccess::TimerCount(GetCore()) == 0; }));
}

TEST_F(CoreServicesTest, KillingAnUnknownIdDoesNothing) {
  // No timer in this new core has that id. Unlike a second kill of a known timer, this must leave
  // no failure line in the log.
  GlobalTimer::KillTimer(424242);
  EXPECT_EQ(CoreLog().find("Failed to stop the timer"), std::string::npos);
}

TEST_F(CoreServicesTest, UnregisteredIdIsReportedAndEmpty) {
  EXPECT_EQ(
      CoreTestAccess::CreateObject(GetCore(), "Nothing_{00000000-0000-0000-0000-000000000000}"),
      nullptr);
  EXPECT_NE(CoreLog().find("Couldn't create the object "
                           "Nothing_{00000000-0000-0000-0000-000000000000} the object is "
                           "unregistered"),
            std::string::npos);
}

TEST_F(CoreServicesTest, StrandRunsTasksOneAtATimeInPostingOrder) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  auto strand = GlobalExecutor::CreateStrand(false);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::mutex order_mutex;
  // One list per posting thread, because the interleaving between threads is not fixed; only each
  // thread's own order 0 to 49 can be checked.
  std::vector<std::vector<int>> order(kThreads);
  std::atomic<int> done{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // t and i are copied since the loops move on before the task runs; everything else
        // outlives the tasks thanks to the wait below.
        strand->m_move_post_function([&, t, i] {
          if (inside.fetch_add(1) != 0) overlapped = true;
          {
            // The lock keeps the vectors intact even if the strand did overlap tasks, so that
            // failure shows up as an expectation and not as a data race.
            std::lock_guard lock(order_mutex);
            order[t].push_back(i);
          }
          // Yielding while counted as inside gives a wrongly parallel task a better chance to be
          // noticed.
          std::this_thread::yield();
          inside.fetch_sub(1);
          ++done;
        });
      }
    });
  }
  for (auto& poster : posters) poster.join();
  // Each task counts itself last, so at 4 * 50 = 200 all the pushes are complete and the lists can
  // be read without the lock.
  ASSERT_TRUE(WaitUntil([&] { return done.load() == kThreads * kPerThread; }));
  EXPECT_FALSE(overlapped.load());
  for (const auto& sequence : order) {
    ASSERT_EQ(sequence.size(), static_cast<size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(sequence[i], i);
  }
}

TEST_F(CoreServicesTest, StrandNeverRunsATaskInsideThePost) {
  auto strand = GlobalExecutor::CreateStrand(false);
  std::atomic<bool> ran{false};
  std::promise<bool> inner_ran_inside;
  strand->m_move_post_function([&] {
    strand->m_move_post_function([&] { ran = true; });
    // Read right after the nested post while this task still occupies the strand: false proves
    // that the post queued the task and did not call it.
    inner_ran_inside.set_value(ran.load());
  });
  EXPECT_FALSE(inner_ran_inside.get_future().get());
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
}

// A task on one pool blocks until a task on the other pool has run: they must run side by side.
TEST_F(CoreServicesTest, BothPoolsRunAtTheSameTime) {
  // Tries both directions: first the false pool waits for the true pool, then the reverse.
  for (bool blocked_pool : {false, true}) {
    std::promise<void> released;
    auto released_future = released.get_future().share();
    std::atomic<bool> finished{false};
    GlobalExecutor::MovePostToThreadPool(blocked_pool, [&, released_future] {
      // With a single shared thread the releasing task could not run, the wait would time out and
      // finished would stay false. The limit also keeps a failure from blocking a pool thread for
      // good.
      finished = released_future.wait_for(5s) == std::future_status::ready;
    });
    GlobalExecutor::MovePostToThreadPool(!blocked_pool, [&] { released.set_value(); });
    EXPECT_TRUE(WaitUntil([&] { return finished.load(); }));
  }
}

TEST_F(CoreServicesTest, MainThreadTaskPostedFromMainThreadRunsAfterward) {
  std::promise<std::vector<int>> result;
  auto order = std::make_shared<std::vector<int>>();
  GlobalExecutor::MovePostToMainThread([&, order] {
    GlobalExecutor::MovePostToMainThread([&, order] {
      // If the nested post ran at once, the result would be copied here as {2}, before the outer
      // task added its 1.
      order->push_back(2);
      result.set_value(*order);
    });
    order->push_back(1);
  });
  auto future = result.get_future();
  // A bounded wait turns a lost task into a failure, where get alone would hang.
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(future.get(), (std::vector<int>{1, 2}));
}

// The core's shutdown must not hang on timers that nobody killed, even busy ones.
TEST(CoreShutdown, FinishCompletesWithTimersLeftRunning) {
  // Declared outside the inner scope so that it outlives the core whose timers increment it.
  std::atomic<int> fired{0};
  {
    InProcessCore core;
    GlobalTimer::StartTimer(0, [&] { ++fired; });
    GlobalTimer::StartTimer(1, [&] { ++fired; });
    // Its expiry is a minute away, so shutdown has to drop a pending wait as well as busy timers.
    GlobalTimer::StartTimer(60000, [] {});
    ASSERT_TRUE(WaitUntil([&] { return fired.load() > 10; }));
  }
  const int after = fired.load();
  std::this_thread::sleep_for(20ms);
  // A higher value would mean that a timer thread outlived the core.
  EXPECT_EQ(fired.load(), after);
}

TEST(CoreLifecycle, FinishBeforeStartAndSecondStartDoNothing) {
  test::TempDir dir;
  dir.Write("settings.ini", "");
  test::ScopedWorkingDir cwd(dir.Path());
  Core core;
  testing::internal::CaptureStdout();
  // Finish on a core that was never started prints nothing and must not use up the later Start.
  core.Finish();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  testing::internal::CaptureStdout();
  core.Start();
  const std::string first = testing::internal::GetCapturedStdout();
  EXPECT_NE(first.find("Failed to create a startup module"), std::string::npos);
  // The missing startup module is reported, yet the core still counts as started.
  EXPECT_EQ(CoreTestAccess::State(core), 1);
  testing::internal::CaptureStdout();
  core.Start();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  testing::internal::CaptureStdout();
  core.Finish();
  const std::string stop = testing::internal::GetCapturedStdout();
  EXPECT_EQ(CoreTestAccess::State(core), 2);
  // Pins the shutdown order: modules, work flows, libraries, and the logger last.
  EXPECT_NE(stop.find("Stopping the modules\nStopping work flows\nUnloading libraries\n"
                      "Stopping the logger\nStopped\n"),
            std::string::npos);
}

// The destructor alone must bring the threads down when Finish never ran.
TEST(CoreLifecycle, DestructorWithoutFinishStopsThreads) {
  test::TempDir dir;
  test::ScopedWorkingDir cwd(dir.Path());
  std::atomic<int> fired{0};
  {
    testing::internal::CaptureStdout();
    Core core;
    core.Start();
    // Starts the timer on this core directly, not through GlobalTimer.
    CoreTestAccess::StartTimer(core, 1, [&] { ++fired; });
    ASSERT_TRUE(WaitUntil([&] { return fired.load() > 2; }));
    testing::internal::GetCapturedStdout();
  }
  const int after = fired.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fired.load(), after);
}

}  // namespace
}  // namespace calm_nest::core
