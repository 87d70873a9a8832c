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

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace selvarin::async {

// The pool: two threads, started on first use, joined at exit.
boost::asio::thread_pool& off_loop_pool();

// `*co_await off_loop(std::move(work))` is work()'s result; its failure is
// thrown there. The work is handed over as a plain function object, never as a
// coroutine's parameter: g++ 12 destroys such parameters twice when a failure
// unwinds the coroutine. For the same compiler's sake the caller names the work
// and the result: a lambda made inside the co_await expression is destroyed
// twice by g++ 12 once the coroutine resumes.
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> off_loop(F work) {
  using T = std::invoke_result_t<F&>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                     void(std::exception_ptr, std::optional<T>)>(
      [](auto handler, F work) {
        auto executor = boost::asio::get_associated_executor(handler);
        // Keeps the loop running until the answer is back.
        auto guard = boost::asio::make_work_guard(executor);
        boost::asio::post(off_loop_pool(), [handler = std::move(handler), work = std::move(work),
                                            guard = std::move(guard)]() mutable {
          std::exception_ptr failure;
          std::optional<T> result;
          try {
            result.emplace(work());
          } catch (...) {
            failure = std::current_exception();
          }
          auto executor = guard.get_executor();
          // The failure moves on whole: a reference left on this thread would
          // be dropped here while the loop still reads the exception, and the
          // count behind exception_ptr is invisible to ThreadSanitizer.
          boost::asio::dispatch(executor,
                                [handler = std::move(handler), failure = std::move(failure),
                                 result = std::move(result)]() mutable {
                                  std::move(handler)(std::move(failure), std::move(result));
                                });
        });
      },
      boost::asio::use_awaitable, std::move(work));
}

}  // namespace selvarin::async
