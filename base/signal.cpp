/*
 * Implements the one-shot signal as a flag and a map of callbacks guarded by mu_, with cv_ waking
 * threads blocked in wait and waitUntil.
 */
#include "base/signal.h"

#include <vector>

namespace oxae {

bool signal::raise() {
  std::map<callbackId, std::function<void()>> run;
  {
    mutexLock lock(mu_);
    if (raised_) return false;
    raised_ = true;
    // Callbacks are moved out under the lock and run in id order after it is released. A callback
    // may therefore call onRaise or forget on this signal without deadlock, and a later forget
    // finds nothing.
    run.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : run) fn();
  return true;
}

bool signal::raised() const {
  mutexLock lock(mu_);
  return raised_;
}

void signal::wait() const {
  mutexLock lock(mu_);
  while (!raised_) cv_.wait(lock);
}

bool signal::waitFor(std::chrono::steady_clock::duration timeout) const {
  return waitUntil(std::chrono::steady_clock::now() + timeout);
}

bool signal::waitUntil(std::chrono::steady_clock::time_point deadline) const {
  mutexLock lock(mu_);
  while (!raised_) {
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return raised_;
  }
  return true;
}

signal::callbackId signal::onRaise(std::function<void()> fn) {
  {
    mutexLock lock(mu_);
    if (!raised_) {
      callbackId id = next_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  // Ids start at 1, so 0 never names a stored callback.
  return 0;
}

void signal::forget(callbackId id) {
  mutexLock lock(mu_);
  callbacks_.erase(id);
}

}  // namespace oxae
