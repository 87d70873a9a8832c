// Cancellation: telling it from other failures, and keeping it from work that
// must finish once begun.
#pragma once

#include <exception>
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

}  // namespace selvarin::async
