// Bounding a piece of asynchronous work in time.
#pragma once

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace selvarin::research {

// The limit came first; `what` says what was waited for.
class Timeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {

// The work's failure as a value: `||` waits for the first *success*, so a
// failure that escaped would leave it waiting for the timer.
template <class T>
boost::asio::awaitable<std::variant<T, std::exception_ptr>> captured(
    boost::asio::awaitable<T> work) {
  std::variant<T, std::exception_ptr> out = std::exception_ptr();
  try {
    out = co_await std::move(work);
  } catch (...) {
    out = std::current_exception();
  }
  co_return out;
}

inline boost::asio::awaitable<std::exception_ptr> captured(boost::asio::awaitable<void> work) {
  std::exception_ptr out;
  try {
    co_await std::move(work);
  } catch (...) {
    out = std::current_exception();
  }
  co_return out;
}

}  // namespace detail

// `work`'s result, its failure unchanged, or Timeout(what) when `limit` passes
// first (the work is then cancelled).
template <class T>
boost::asio::awaitable<T> within(std::chrono::milliseconds limit, boost::asio::awaitable<T> work,
                                 std::string what) {
  using namespace boost::asio::experimental::awaitable_operators;
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, limit);
  auto raced =
      co_await (detail::captured(std::move(work)) || timer.async_wait(boost::asio::use_awaitable));
  // The operators flatten the inner variant: (T, failure, timer).
  if (raced.index() == 2) throw Timeout(what);
  if (raced.index() == 1) std::rethrow_exception(std::get<1>(raced));
  co_return std::get<0>(std::move(raced));
}

inline boost::asio::awaitable<void> within(std::chrono::milliseconds limit,
                                           boost::asio::awaitable<void> work, std::string what) {
  using namespace boost::asio::experimental::awaitable_operators;
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, limit);
  auto raced =
      co_await (detail::captured(std::move(work)) || timer.async_wait(boost::asio::use_awaitable));
  if (raced.index() == 1) throw Timeout(what);
  if (std::exception_ptr failure = std::get<0>(raced)) std::rethrow_exception(failure);
}

}  // namespace selvarin::research
