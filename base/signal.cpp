#include "base/signal.h"

#include <vector>

namespace oxae {

bool signal::raise() {
  std::map<callbackId, std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    if (raised_) return false;
    raised_ = true;
    run.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : run) fn();
  return true;
}

bool signal::raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

void signal::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return raised_; });
}

bool signal::waitFor(std::chrono::steady_clock::duration timeout) const {
  return waitUntil(std::chrono::steady_clock::now() + timeout);
}

bool signal::waitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return raised_; });
}

signal::callbackId signal::onRaise(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!raised_) {
      callbackId id = next_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void signal::forget(callbackId id) {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

}  // namespace oxae
