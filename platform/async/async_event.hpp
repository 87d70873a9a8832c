// An event with asyncio.Event semantics on Asio.
//
// `set` wakes every waiter and the event stays set until `clear`; a wait on a set
// event returns at once. Single-threaded: use it from the io_context's thread only.
#pragma once

#include <list>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/async/clock.hpp"

namespace selvarin::async {

class AsyncEvent {
 public:
  AsyncEvent() = default;
  AsyncEvent(const AsyncEvent&) = delete;
  AsyncEvent& operator=(const AsyncEvent&) = delete;

  bool is_set() const { return set_; }
  void set();
  void clear() { set_ = false; }

  // Completes when the event is set. Cancellation throws operation_aborted.
  asio::awaitable<void> wait();

  // Waits for the event at most `timeout` on `clock`; true when it was set.
  asio::awaitable<bool> wait_for(Clock& clock, Duration timeout);

 private:
  struct Waiter {
    asio::steady_timer* timer;
    bool woken = false;
  };
  bool set_ = false;
  std::list<Waiter> waiters_;
};

}  // namespace selvarin::async
