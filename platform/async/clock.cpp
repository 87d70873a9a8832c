/*
 * SystemClock sleeps on a real steady timer. ManualClock parks each sleeper on a never-expiring
 * timer kept with its deadline in sleepers_. set wakes the sleepers that are due by cancelling
 * their timers, marking them woken first so a sleeper can tell that wake-up from a cancellation of
 * its own coroutine.
 */
#include "platform/async/clock.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "platform/async/wait_list.hpp"

namespace selvarin::async {

TimePoint SystemClock::now() const {
  return std::chrono::system_clock::now();
}

asio::awaitable<void> SystemClock::sleep_for(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(d));
  co_await timer.async_wait(asio::use_awaitable);
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

ManualClock::ManualClock(TimePoint start) : now_(start) {}

asio::awaitable<void> ManualClock::sleep_for(Duration d) {
  const TimePoint deadline = now_ + d;
  // A zero or negative duration returns without suspending or registering. With d of 0s the
  // deadline equals now_.
  if (deadline <= now_) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(asio::steady_timer::time_point::max());
  const WaitListEntry<Sleeper> entry(sleepers_, Sleeper{deadline, &timer});
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!entry->woken) throw boost::system::system_error(asio::error::operation_aborted);
}

void ManualClock::set(TimePoint t) {
  now_ = t;
  // Wake in deadline order so that sleepers resume as they would in real time.
  std::vector<Sleeper*> due;
  for (auto& s : sleepers_) {
    // Sleepers already woken but not yet resumed are skipped, so a second set before they run does
    // not collect them again.
    if (!s.woken && s.deadline <= now_) due.push_back(&s);
  }
  // Equal deadlines keep the order in which they were registered.
  std::stable_sort(due.begin(), due.end(),
                   [](const Sleeper* a, const Sleeper* b) { return a->deadline < b->deadline; });
  for (Sleeper* s : due) {
    s->woken = true;
    s->timer->cancel();
  }
}

}  // namespace selvarin::async
