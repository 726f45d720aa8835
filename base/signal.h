#pragma once
// A one-shot broadcast: raised once, never lowered; every waiter sees it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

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
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
  callbackId next_ = 1;
  std::map<callbackId, std::function<void()>> callbacks_;
};

using signalPtr = std::shared_ptr<signal>;

}  // namespace oxae
