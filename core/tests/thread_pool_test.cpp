/*
 * Pins down how ThreadPool queues work and how it ends: the destructor finishes what is queued,
 * StopHard abandons it, and Drain waits for a limited time and reports whether the work ran out.
 * Tasks are held at known points with promises or short sleeps, so that each shutdown path meets
 * the queue in the state under test.
 */
#include "calm_nest/core/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "in_process_core.h"

namespace calm_nest::utility::threading {
namespace {

using namespace std::chrono_literals;

TEST(ThreadPoolTest, ScheduleFromATaskNeverNests) {
  ThreadPool pool(1);
  std::promise<bool> nested;
  pool.Schedule([&] {
    std::atomic<bool> ran{false};
    pool.Schedule([&ran] { ran = true; });
    nested.set_value(ran.load());
    // With one thread the inner task cannot start before this one returns.
    std::this_thread::sleep_for(5ms);
  });
  EXPECT_FALSE(nested.get_future().get());
}

TEST(ThreadPoolTest, DestructorRunsQueuedTasksAndTheTasksTheyPost) {
  std::atomic<int> ran{0};
  {
    ThreadPool pool(4);
    for (int i = 0; i < 100; ++i) {
      pool.Schedule([&] {
        // Slows the tasks down so that plenty are still queued when the destructor begins.
        std::this_thread::sleep_for(100us);
        pool.Schedule([&] { ++ran; });
        ++ran;
      });
    }
  }
  // 100 scheduled tasks plus the one each of them posts.
  EXPECT_EQ(ran.load(), 200);
}

TEST(ThreadPoolTest, DestructorWaitsForAPendingTimerWait) {
  std::atomic<bool> fired{false};
  const auto start = std::chrono::steady_clock::now();
  {
    ThreadPool pool(2);
    auto timer = std::make_shared<boost::asio::steady_timer>(pool.GetIOService(), 50ms);
    // The handler holds the timer's shared pointer; without it the timer would die at the end of
    // this scope and cancel its wait early.
    timer->async_wait([&, timer](const boost::system::error_code&) { fired = true; });
  }
  EXPECT_TRUE(fired.load());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST(ThreadPoolTest, PoolWithoutThreadsAcceptsButNeverRuns) {
  std::atomic<bool> ran{false};
  {
    ThreadPool pool(0);
    pool.Schedule([&] { ran = true; });
    std::this_thread::sleep_for(10ms);
  }
  // With no thread to run it, the task is dropped and the destructor still returns.
  EXPECT_FALSE(ran.load());
}

TEST(ThreadPoolTest, StopHardAbandonsQueuedTasks) {
  std::atomic<int> ran{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> started;
  ThreadPool pool(1);
  pool.Schedule([&, released] {
    started.set_value();
    released.wait();
    ++ran;
  });
  for (int i = 0; i < 10; ++i) pool.Schedule([&] { ++ran; });
  started.get_future().wait();
  // StopHard waits for the running task, which is released further down, so calling it on this
  // thread would deadlock.
  std::thread stopper([&] { pool.StopHard(); });
  // The running task is released only once the loop is stopped, so nothing queued may follow it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pool.GetIOService().stopped() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(pool.GetIOService().stopped());
  release.set_value();
  stopper.join();
  // Only the task already running counts; the ten behind it are dropped.
  EXPECT_EQ(ran.load(), 1);
}

TEST(ThreadPoolTest, DrainGivesUpOnWorkThatNeverEnds) {
  ThreadPool pool(2);
  std::atomic<bool> keep_going{true};
  std::function<void()> forever = [&] {
    // Each run queues the next, so the pool never becomes idle while keep_going is set.
    if (keep_going) pool.Schedule(forever);
  };
  pool.Schedule(forever);
  EXPECT_FALSE(pool.Drain(100ms));
  keep_going = false;
}

TEST(ThreadPoolTest, DrainFinishesOrdinaryWork) {
  ThreadPool pool(2);
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) pool.Schedule([&] { ++ran; });
  EXPECT_TRUE(pool.Drain(5s));
  // No polling needed: a true result from Drain means all 20 tasks have run.
  EXPECT_EQ(ran.load(), 20);
}

TEST(ThreadPoolTest, JoiningFromOwnThreadIsRefused) {
  auto pool = std::make_shared<ThreadPool>(1);
  std::promise<std::string> message;
  pool->Schedule([&] {
    try {
      // The pool's only thread would have to join itself here, so the call throws instead.
      pool->StopHard();
      message.set_value("no error");
    } catch (const std::exception& error) {
      message.set_value(error.what());
    }
  });
  EXPECT_NE(message.get_future().get().find("trying joining itself"), std::string::npos);
  // The refused attempt must leave the pool in a state that an outside thread can still stop.
  pool->StopHard();
}

}  // namespace
}  // namespace calm_nest::utility::threading
