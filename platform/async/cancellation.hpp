// Cancellation: telling it from other failures, and keeping it from work that
// must finish once begun.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace selvarin::async {

// Whether a failure is a cancellation: the operation_aborted that a stopped
// session, a client that went away or a server stop delivers at the next wait.
// Such a failure is passed on, never answered or logged as an error.
inline bool is_cancellation(const std::exception& e) {
  const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
  return system != nullptr && system->code() == boost::asio::error::operation_aborted;
}

inline bool is_cancellation(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return is_cancellation(e);
  } catch (...) {
    return false;
  }
}

// Runs `work` so that cancelling the awaiting coroutine does not reach it: what
// it started it finishes (an order it sent is journalled), and the caller
// meets the cancellation at its next wait instead.
template <class T>
boost::asio::awaitable<T> shielded(boost::asio::awaitable<T> work) {
  auto executor = co_await boost::asio::this_coro::executor;
  co_return co_await boost::asio::co_spawn(
      executor, std::move(work),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                          boost::asio::use_awaitable));
}

// Runs `work` to its end in a coroutine that has already been cancelled, which
// would otherwise fail at its first wait: the steps that must follow what was
// done (storing it, telling of it) before the cancellation is passed on. The
// caller passes the cancellation on afterwards; a failure of `work` passes here.
template <class T>
boost::asio::awaitable<T> despite_cancellation(boost::asio::awaitable<T> work) {
  const bool throwing = co_await boost::asio::this_coro::throw_if_cancelled();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    try {
      co_await shielded(std::move(work));
    } catch (...) {
      failure = std::current_exception();
    }
    co_await boost::asio::this_coro::throw_if_cancelled(throwing);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> result;
    try {
      result.emplace(co_await shielded(std::move(work)));
    } catch (...) {
      failure = std::current_exception();
    }
    co_await boost::asio::this_coro::throw_if_cancelled(throwing);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
  }
}

}  // namespace selvarin::async
