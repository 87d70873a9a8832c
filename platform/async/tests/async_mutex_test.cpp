#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/async_mutex.hpp"

namespace selvarin::async {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(AsyncMutex, HoldersRunOneAtATimeInArrivalOrder) {
  asio::io_context io;
  AsyncMutex m;
  std::vector<std::string> trace;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto g = co_await m.lock();
          trace.push_back("in" + std::to_string(i));
          co_await pause(2ms);
          trace.push_back("out" + std::to_string(i));
        },
        asio::detached);
  }
  io.run();
  EXPECT_EQ(trace, (std::vector<std::string>{"in0", "out0", "in1", "out1", "in2", "out2"}));
  EXPECT_FALSE(m.locked());
}

TEST(AsyncMutex, AFailureInsideReleasesAndTheNextWaiterGetsIt) {
  asio::io_context io;
  AsyncMutex m;
  bool second_ran = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto g = co_await m.lock();
        co_await pause(1ms);
        throw std::runtime_error("boom");
      },
      [](std::exception_ptr) {});
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto g = co_await m.lock();
        second_ran = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(second_ran);
  EXPECT_FALSE(m.locked());
}

// The lock passes to the next waiter through the loop, never inside the
// release: whatever was ready to run when the holder let go (a request that
// arrived meanwhile, say) runs before the next holder's turn, and a newcomer
// that asks in between still waits behind the queue.
TEST(AsyncMutex, TheNextWaiterGetsItsTurnThroughTheLoop) {
  asio::io_context io;
  AsyncMutex m;
  std::vector<std::string> trace;
  std::optional<AsyncMutex::Guard> held;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { held.emplace(co_await m.lock()); }, asio::detached);
  io.poll();
  ASSERT_TRUE(held);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto g = co_await m.lock();
        trace.push_back("waiter");
      },
      asio::detached);
  io.poll();
  io.restart();
  asio::post(io, [&] {
    asio::post(io, [&] { trace.push_back("ready before the release"); });
    held.reset();
    trace.push_back("released");
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto g = co_await m.lock();
          trace.push_back("newcomer");
        },
        asio::detached);
  });
  io.run();
  EXPECT_EQ(trace, (std::vector<std::string>{"released", "ready before the release", "waiter",
                                             "newcomer"}));
  EXPECT_FALSE(m.locked());
}

// Made to be taken through the loop, a free mutex lets what was ready when it
// was asked for run first, and so does each hand-over: two holders whose
// sections never wait (a terminal call blocks instead) do not run back to back.
TEST(AsyncMutex, MadeSoAFreeOneIsTakenThroughTheLoop) {
  asio::io_context io;
  AsyncMutex m(AsyncMutex::WhenFree::through_the_loop);
  std::vector<std::string> trace;
  const auto holder = [&](std::string name) -> asio::awaitable<void> {
    asio::post(io, [&trace, name] { trace.push_back("ready before " + name); });
    auto g = co_await m.lock();
    trace.push_back(name + " in");
    trace.push_back(name + " out");
  };
  asio::co_spawn(io, holder("first"), asio::detached);
  asio::co_spawn(io, holder("second"), asio::detached);
  io.run();
  EXPECT_EQ(trace, (std::vector<std::string>{"ready before first", "first in", "first out",
                                             "ready before second", "second in", "second out"}));
  EXPECT_FALSE(m.locked());
}

// A waiter whose coroutine is destroyed in its wait, as every coroutine is
// when its io_context goes away with it suspended, leaves the queue: the next
// waiter still gets the lock, and nothing touches the dead waiter's timer.
TEST(AsyncMutex, AWaiterDestroyedInItsWaitLeavesTheQueue) {
  asio::io_context io;
  AsyncMutex m;
  std::optional<AsyncMutex::Guard> held;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { held.emplace(co_await m.lock()); }, asio::detached);
  io.poll();
  ASSERT_TRUE(held);
  {
    asio::io_context dying;
    asio::co_spawn(
        dying, [&]() -> asio::awaitable<void> { auto g = co_await m.lock(); }, asio::detached);
    dying.poll();
  }
  bool next_ran = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto g = co_await m.lock();
        next_ran = true;
      },
      asio::detached);
  io.restart();
  io.poll();
  ASSERT_FALSE(next_ran);
  held.reset();
  io.restart();
  io.run();
  EXPECT_TRUE(next_ran);
  EXPECT_FALSE(m.locked());
}

}  // namespace
}  // namespace selvarin::async
