// The one clock interface: the time now, and sleeping.
//
// Everything with a time window (calendar, the risk day, sessions, hibernation,
// back-offs, the feed's ping) takes a Clock, so tests move time with ManualClock
// instead of waiting.
#pragma once

#include <chrono>
#include <list>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace selvarin::async {

namespace asio = boost::asio;
using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::system_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time in UTC.
  virtual TimePoint now() const = 0;
  // Completes once `d` has passed on this clock. Cancellation through the awaiting
  // coroutine's cancellation slot throws asio::error::operation_aborted.
  virtual asio::awaitable<void> sleep_for(Duration d) = 0;
};

// The real clock; sleeping uses a steady timer, so moving the wall clock does not
// stretch or cut a sleep.
class SystemClock final : public Clock {
 public:
  TimePoint now() const override;
  asio::awaitable<void> sleep_for(Duration d) override;
};

// The process-wide real clock.
Clock& system_clock();

// A clock that moves only when told. Sleepers wake when `advance` or `set` passes
// their deadline; they resume on their own executor, in deadline order.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint{std::chrono::seconds{1'700'000'000}});
  TimePoint now() const override { return now_; }
  asio::awaitable<void> sleep_for(Duration d) override;

  void advance(Duration d) { set(now_ + d); }
  void set(TimePoint t);
  // Sleepers currently waiting (for tests that must know a task reached its sleep).
  std::size_t sleepers() const { return sleepers_.size(); }

 private:
  struct Sleeper {
    TimePoint deadline;
    asio::steady_timer* timer;
    bool woken = false;
  };
  TimePoint now_;
  std::list<Sleeper> sleepers_;
};

}  // namespace selvarin::async
