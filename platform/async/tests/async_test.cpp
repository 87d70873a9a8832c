/*
 * The tests drive coroutines with run_until_idle, which returns once everything is parked, and
 * move a ManualClock by hand, so no check waits for real time. They cover an event waking all its
 * waiters and staying set, wait_for's timeout and its early return, sleepers waking in deadline
 * order, and waiters destroyed with their io_context.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/async/async_event.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/run_until_done.hpp"

namespace selvarin::async {
namespace {

using namespace std::chrono_literals;

TEST(AsyncEvent, SetWakesEveryWaiterAndStaysSet) {
  asio::io_context io;
  AsyncEvent ev;
  int woken = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await ev.wait();
          ++woken;
        },
        asio::detached);
  }
  // This first run parks all three waiters, and none is woken yet.
  run_until_idle(io);
  EXPECT_EQ(woken, 0);
  ev.set();
  run_until_idle(io);
  EXPECT_EQ(woken, 3);
  // Still set: a later wait returns at once.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await ev.wait();
        ++woken;
      },
      asio::detached);
  run_until_idle(io);
  EXPECT_EQ(woken, 4);
}

TEST(AsyncEvent, WaitForTimesOutOnTheManualClockAndReportsASet) {
  asio::io_context io;
  ManualClock clock;
  AsyncEvent ev;
  std::vector<bool> results;
  auto waiter = [&]() -> asio::awaitable<void> {
    results.push_back(co_await ev.wait_for(clock, 20s));
  };
  asio::co_spawn(io, waiter, asio::detached);
  run_until_idle(io);
  // 19s leaves the 20s timeout one second short. The next advance of 1s reaches the deadline
  // exactly, and set wakes a sleeper whose deadline is at or before now.
  clock.advance(19s);
  run_until_idle(io);
  EXPECT_TRUE(results.empty());
  clock.advance(1s);
  run_until_idle(io);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0]);

  asio::co_spawn(io, waiter, asio::detached);
  run_until_idle(io);
  ev.set();
  run_until_idle(io);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[1]);
  // The || in wait_for cancelled the losing sleep, so the clock has no sleeper left.
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, SleepersWakeInDeadlineOrder) {
  asio::io_context io;
  ManualClock clock;
  std::vector<int> order;
  for (int s : {30, 10, 20}) {
    asio::co_spawn(
        io,
        [&, s]() -> asio::awaitable<void> {
          co_await clock.sleep_for(std::chrono::seconds(s));
          order.push_back(s);
        },
        asio::detached);
  }
  run_until_idle(io);
  // At 25s the 10s and 20s sleepers are due, and they wake in deadline order although they were
  // spawned as 30, 10, 20. The 30s sleeper needs 5s more.
  clock.advance(25s);
  run_until_idle(io);
  EXPECT_EQ(order, (std::vector<int>{10, 20}));
  clock.advance(5s);
  run_until_idle(io);
  EXPECT_EQ(order, (std::vector<int>{10, 20, 30}));
}

// Every suspended coroutine is destroyed when its io_context goes away. A
// waiter destroyed so leaves the event's and the clock's lists, and a later
// set or advance touches nothing of it.
TEST(AsyncEvent, AWaiterDestroyedInItsWaitLeavesTheListsOfEventAndClock) {
  AsyncEvent event;
  ManualClock clock;
  {
    asio::io_context dying;
    asio::co_spawn(dying, event.wait(), asio::detached);
    asio::co_spawn(dying, clock.sleep_for(10s), asio::detached);
    run_until_idle(dying);
    ASSERT_EQ(clock.sleepers(), 1u);
  }
  EXPECT_EQ(clock.sleepers(), 0u);
  event.set();
  clock.advance(20s);

  asio::io_context io;
  bool woke = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The clock now stands 20s past its start. This deadline is measured from there, so an
        // advance of 5s wakes it.
        co_await clock.sleep_for(5s);
        woke = true;
      },
      asio::detached);
  run_until_idle(io);
  clock.advance(5s);
  run_until_idle(io);
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace selvarin::async
