#pragma once
// A one-shot broadcast: raised once, never lowered; every waiter sees it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "base/thread_safety.h"

namespace oxae {

class signal {
 public:
  using callbackId = std::uint64_t;

  // Returns true for the one call that raised it.
  bool raise();
  bool raised() const;
  void wait() const;
  // True when the signal was raised within the time.
  bool waitFor(std::chrono::steady_clock::duration timeout) const;
  bool waitUntil(std::chrono::steady_clock::time_point deadline) const;

  // Runs fn once the signal is raised: at once (on this thread) when it already is,
  // otherwise on the raising thread. Returns 0 when fn already ran.
  callbackId onRaise(std::function<void()> fn);
  void forget(callbackId id);

 private:
  mutable mutex mu_;
  mutable conditionVariable cv_;
  bool raised_ GUARDED_BY(mu_) = false;
  callbackId next_ GUARDED_BY(mu_) = 1;
  std::map<callbackId, std::function<void()>> callbacks_ GUARDED_BY(mu_);
};

using signalPtr = std::shared_ptr<signal>;

}  // namespace oxae
