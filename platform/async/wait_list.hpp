// A waiting coroutine's entry in a list of waiters (an event's, a lock's, a
// manual clock's), taken out again when the coroutine's frame ends however it
// ends: resumed, failed, or destroyed in its wait, as every suspended coroutine
// is when its io_context goes away. An entry left behind would point at the
// destroyed coroutine's timer, which the next wake-up would then touch.
#pragma once

#include <list>
#include <utility>

namespace selvarin::async {

template <class Waiter>
class WaitListEntry {
 public:
  WaitListEntry(std::list<Waiter>& list, Waiter waiter)
      : list_(list), it_(list.insert(list.end(), std::move(waiter))) {}
  ~WaitListEntry() { list_.erase(it_); }
  WaitListEntry(const WaitListEntry&) = delete;
  WaitListEntry& operator=(const WaitListEntry&) = delete;

  Waiter& operator*() const { return *it_; }
  Waiter* operator->() const { return &*it_; }

 private:
  std::list<Waiter>& list_;
  typename std::list<Waiter>::iterator it_;
};

}  // namespace selvarin::async
