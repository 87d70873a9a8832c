#include "platform/async/async_mutex.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "platform/async/wait_list.hpp"

namespace selvarin::async {

void AsyncMutex::Guard::release() {
  if (m_ != nullptr) {
    m_->unlock();
    m_ = nullptr;
  }
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (!locked_) {
    locked_ = true;
    // Held from here: a holder destroyed while it waits for its turn below
    // still lets go.
    Guard held(this);
    if (when_free_ == WhenFree::through_the_loop) {
      const auto executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
    }
    co_return held;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(asio::steady_timer::time_point::max());
  const WaitListEntry<Waiter> place(waiters_, Waiter{&timer});
  // A turn handed to a waiter destroyed in its wait goes on to the next one.
  struct PassOn {
    AsyncMutex& mutex;
    const WaitListEntry<Waiter>& place;
    bool taken = false;
    ~PassOn() {
      if (place->granted && !taken) mutex.unlock();
    }
  } pass_on{*this, place};
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Ownership was handed over by `unlock` before the wake-up; a cancelled
  // waiter that was granted meanwhile still owns it and must pass it on.
  if (!place->granted) throw boost::system::system_error(asio::error::operation_aborted);
  pass_on.taken = true;
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  for (auto& w : waiters_) {
    if (!w.granted) {
      // The lock passes straight to the next waiter, so no newcomer can jump
      // the queue between this release and that waiter's resumption. The
      // cancelled wait completes through the loop's queue, behind what is
      // ready now.
      w.granted = true;
      w.timer->cancel();
      return;
    }
  }
  locked_ = false;
}

}  // namespace selvarin::async
