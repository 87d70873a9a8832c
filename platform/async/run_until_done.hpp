// For tests and benchmarks: drive one coroutine on an io_context to its end.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace selvarin::async {

// Runs `work` on `ioc` until it completes and hands back its result or failure;
// other work on the context runs meanwhile.
template <class T>
T run_until_done(boost::asio::io_context& ioc, boost::asio::awaitable<T> work) {
  std::optional<T> result;
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(ioc, std::move(work), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
    done = true;
  });
  // An io_context that ran out of work stops; the next piece of work restarts it.
  // NOLINTNEXTLINE(bugprone-infinite-loop): the completion handler that run_one runs sets it
  while (!done) {
    if (ioc.run_one() == 0) ioc.restart();
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void run_until_done(boost::asio::io_context& ioc, boost::asio::awaitable<void> work) {
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(ioc, std::move(work), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  while (!done) {
    if (ioc.run_one() == 0) ioc.restart();
  }
  if (failure) std::rethrow_exception(failure);
}

// Runs every handler that is ready, and those they make ready, until none is;
// waits for nothing, so a test moves on as soon as its coroutines are parked
// (on a manual clock, an event, a socket) however slow the machine is.
inline void run_until_idle(boost::asio::io_context& ioc) {
  ioc.restart();
  while (ioc.poll() != 0) {
  }
  ioc.restart();
}

}  // namespace selvarin::async
