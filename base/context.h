#pragma once
// A cancellation context: ends when cancelled, when its deadline passes, or when its
// parent ends. Long-running work watches one and stops when it ends.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/signal.h"
#include "base/thread_safety.h"

namespace oxae {

class context;
using contextPtr = std::shared_ptr<context>;

inline constexpr const char* canceledText = "context canceled";
inline constexpr const char* deadlineText = "context deadline exceeded";

class context {
 public:
  using clock = std::chrono::steady_clock;

  // The root: never ends.
  static contextPtr background();
  static contextPtr withCancel(const contextPtr& parent);
  static contextPtr withDeadline(const contextPtr& parent, clock::time_point deadline);
  static contextPtr withTimeout(const contextPtr& parent, clock::duration timeout);

  ~context();
  context(const context&) = delete;
  context& operator=(const context&) = delete;

  // Ends the context and its children; later calls change nothing.
  void cancel() { end(canceledText); }
  bool done() const { return ended_.raised(); }
  // Why it ended: "context canceled" or "context deadline exceeded"; none while live.
  std::optional<error> err() const;
  std::optional<clock::time_point> deadline() const { return deadline_; }

  void wait() const { ended_.wait(); }
  // True when the context ended within the time.
  bool waitFor(clock::duration timeout) const { return ended_.waitFor(timeout); }

  // Runs fn when the context ends (at once when it already has).
  signal::callbackId onCancel(std::function<void()> fn) { return ended_.onRaise(std::move(fn)); }
  void forget(signal::callbackId id) { ended_.forget(id); }

  // Internal: used by the deadline timer.
  void end(const char* reason);

 private:
  context() = default;
  static contextPtr child(const contextPtr& parent);

  mutable mutex mu_;
  std::string reason_ GUARDED_BY(mu_);
  signal ended_;
  contextPtr parent_;
  signal::callbackId parentHook_ = 0;
  std::optional<clock::time_point> deadline_;
};

}  // namespace oxae
