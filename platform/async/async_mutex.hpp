// A first-come, first-served lock for coroutines on one io_context.
//
// `lock` completes when every earlier waiter has held and released it. The
// lock passes to the next waiter through the loop, never inside the release:
// what was ready to run when the holder let go runs first. A free mutex is taken
// at once, or, made with `WhenFree::through_the_loop`, also through the loop,
// for holders that block the loop (a terminal call): two of them asking in one
// turn then never run back to back without the loop serving anything between.
// The guard it gives releases on destruction, so a failure or cancellation
// inside the critical section never leaves the mutex held. A waiter cancelled
// before its turn leaves the queue without taking the lock. Single-threaded:
// use it from the io_context's thread only.
#pragma once

#include <list>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/async/clock.hpp"

namespace selvarin::async {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = o.m_;
        o.m_ = nullptr;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release();

   private:
    AsyncMutex* m_ = nullptr;
  };

  enum class WhenFree { at_once, through_the_loop };

  explicit AsyncMutex(WhenFree when_free = WhenFree::at_once) : when_free_(when_free) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  bool locked() const { return locked_; }
  // Cancellation while waiting throws operation_aborted.
  asio::awaitable<Guard> lock();

 private:
  struct Waiter {
    asio::steady_timer* timer;
    bool granted = false;
  };
  void unlock();
  WhenFree when_free_;
  bool locked_ = false;
  std::list<Waiter> waiters_;
};

}  // namespace selvarin::async
