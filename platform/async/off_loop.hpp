// Blocking work kept off the engine's one loop thread.
//
// Reads that grow with the user's history (a long journal, thousands of chats)
// take longer than the loop may stand still: while one runs, no other request
// (a health probe, the kill switch, an order) is served. `off_loop` runs such a
// function on a small pool of threads of its own and resumes the awaiting
// coroutine on its own executor with the result or the failure.
//
// The function must own what it uses (copies, never references into the
// loop's state), and open its own SQLite connections: connections are never
// shared across threads. A caller that is cancelled meanwhile leaves the work
// to finish; its result is dropped.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace selvarin::async {

// The pool: two threads, started on first use, joined at exit.
boost::asio::thread_pool& off_loop_pool();

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> off_loop(F work) {
  using T = std::invoke_result_t<F&>;
  // Handed across threads in an optional, so T need not be default-constructible.
  if constexpr (std::is_void_v<T>) {
    co_await boost::asio::co_spawn(
        off_loop_pool(),
        [work = std::move(work)]() mutable -> boost::asio::awaitable<void> {
          work();
          co_return;
        },
        boost::asio::use_awaitable);
  } else {
    std::optional<T> result = co_await boost::asio::co_spawn(
        off_loop_pool(),
        [work = std::move(work)]() mutable -> boost::asio::awaitable<std::optional<T>> {
          co_return std::optional<T>(work());
        },
        boost::asio::use_awaitable);
    co_return std::move(*result);
  }
}

}  // namespace selvarin::async
