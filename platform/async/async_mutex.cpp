#include "platform/async/async_mutex.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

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
    co_return Guard(this);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(asio::steady_timer::time_point::max());
  auto it = waiters_.insert(waiters_.end(), Waiter{&timer});
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  const bool granted = it->granted;
  waiters_.erase(it);
  // Ownership was handed over by `unlock` before the wake-up; a cancelled
  // waiter that was granted meanwhile still owns it and must pass it on.
  if (!granted) throw boost::system::system_error(asio::error::operation_aborted);
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  for (auto& w : waiters_) {
    if (!w.granted) {
      // The lock passes straight to the next waiter, so no newcomer can jump
      // the queue between this release and that waiter's resumption.
      w.granted = true;
      w.timer->cancel();
      return;
    }
  }
  locked_ = false;
}

}  // namespace selvarin::async
