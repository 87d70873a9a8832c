/*
 * Waiters park on a timer set never to expire, and set reaches each one's timer through waiters_.
 * set marks every unwoken waiter woken and cancels its timer, so the wait completes and the woken
 * flag tells this wake-up apart from a cancellation. wait_for races wait against a sleep on the
 * given clock.
 */
#include "platform/async/async_event.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "platform/async/wait_list.hpp"

namespace selvarin::async {

void AsyncEvent::set() {
  set_ = true;
  for (auto& w : waiters_) {
    if (!w.woken) {
      w.woken = true;
      w.timer->cancel();
    }
  }
}

asio::awaitable<void> AsyncEvent::wait() {
  if (set_) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(asio::steady_timer::time_point::max());
  const WaitListEntry<Waiter> entry(waiters_, Waiter{&timer});
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // A timer cancelled by set has woken true. Any other completion, such as cancelling the awaiting
  // coroutine, leaves it false and becomes operation_aborted. redirect_error only keeps the wait
  // from throwing first.
  if (!entry->woken) throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<bool> AsyncEvent::wait_for(Clock& clock, Duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  if (set_) co_return true;
  auto result = co_await (wait() || clock.sleep_for(timeout));
  // Index 0 means wait finished first. The || operator cancels the loser, so a timeout leaves no
  // waiter behind.
  co_return result.index() == 0;
}

}  // namespace selvarin::async
