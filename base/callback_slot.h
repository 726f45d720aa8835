#pragma once
// A callback that one thread may set or clear while another calls it. The call copies
// the function under the lock and runs it outside, so a callback may reset its own
// slot, and clearing never waits for a call in flight.

#include <functional>
#include <utility>

#include "base/thread_safety.h"

namespace oxae {

template <class... Args>
class callbackSlot {
 public:
  using function = std::function<void(Args...)>;

  void set(function fn) {
    function old;
    {
      mutexLock lock(mu_);
      old = std::exchange(fn_, std::move(fn));
    }
    // The old function (and what it captured) goes outside the lock.
  }
  void clear() { set(nullptr); }

  // Calls the function held now, if any; true when there was one.
  template <class... Given>
  bool operator()(Given&&... args) const {
    function fn = current();
    if (!fn) return false;
    fn(std::forward<Given>(args)...);
    return true;
  }

  // True when no function is held; copies nothing.
  bool empty() const {
    mutexLock lock(mu_);
    return !fn_;
  }

  function current() const {
    mutexLock lock(mu_);
    return fn_;
  }

 private:
  mutable mutex mu_;
  function fn_ GUARDED_BY(mu_);
};

}  // namespace oxae
