/*
 * Builds cancellation contexts as a tree. Each child registers a hook on its parent's ended
 * signal, so the parent's end passes down with the matching reason, and the child removes that
 * hook when it is destroyed. One background thread enforces deadlines. It holds weak references
 * sorted by time, so a context dropped before its deadline is skipped. end records only the first
 * reason given, and err reports that reason.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <thread>

namespace oxae {
namespace {

// One thread ends contexts whose deadline passed.
class deadlineTimer {
 public:
  static deadlineTimer& instance() {
    static deadlineTimer timer;
    return timer;
  }

  void add(context::clock::time_point when, std::weak_ptr<context> ctx) {
    {
      std::lock_guard lock(mu_);
      pending_.emplace(when, std::move(ctx));
    }
    cv_.notify_one();
  }

  ~deadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  deadlineTimer() : thread_([this] { loop(); }) {}

  void loop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (pending_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = pending_.begin();
      if (context::clock::now() < first->first) {
        // A notify also wakes this wait, so an earlier deadline added meanwhile is seen on the
        // next pass.
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto ctx = first->second.lock();
      pending_.erase(first);
      if (!ctx) continue;
      // The lock is dropped while ending, because callbacks run by end may call withDeadline,
      // which takes this same lock through add.
      lock.unlock();
      ctx->end(deadlineText);
      ctx.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<context::clock::time_point, std::weak_ptr<context>> pending_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

contextPtr context::background() {
  static contextPtr root(new context());
  return root;
}

contextPtr context::child(const contextPtr& parent) {
  contextPtr made(new context());
  if (!parent) return made;
  made->parent_ = parent;
  made->deadline_ = parent->deadline_;
  std::weak_ptr<context> weak = made;
  // The hook holds only weak pointers, so the parent's callback list keeps neither context alive.
  // A parent that hit its deadline passes deadlineText down, and any other end passes
  // canceledText.
  made->parentHook_ = parent->onCancel([weak, parent = std::weak_ptr<context>(parent)] {
    auto ctx = weak.lock();
    auto from = parent.lock();
    if (!ctx || !from) return;
    auto why = from->err();
    ctx->end(why && why->text == deadlineText ? deadlineText : canceledText);
  });
  return made;
}

contextPtr context::withCancel(const contextPtr& parent) { return child(parent); }

contextPtr context::withDeadline(const contextPtr& parent, clock::time_point deadline) {
  auto made = child(parent);
  // A later deadline than the inherited one is not armed. For example, if the parent ends at t+5 s
  // and t+10 s is asked for, the child keeps t+5 s and ends through its parent.
  if (made->deadline_ && *made->deadline_ <= deadline) return made;
  made->deadline_ = deadline;
  if (clock::now() >= deadline) {
    made->end(deadlineText);
    return made;
  }
  deadlineTimer::instance().add(deadline, made);
  return made;
}

contextPtr context::withTimeout(const contextPtr& parent, clock::duration timeout) {
  return withDeadline(parent, clock::now() + timeout);
}

context::~context() {
  if (parent_ && parentHook_) parent_->forget(parentHook_);
}

void context::end(const char* reason) {
  {
    mutexLock lock(mu_);
    // The first reason wins, so a deadline arriving after a cancel leaves err reporting the
    // cancel.
    if (!reason_.empty()) return;
    reason_ = reason;
  }
  ended_.raise();
}

std::optional<error> context::err() const {
  mutexLock lock(mu_);
  if (reason_.empty()) return std::nullopt;
  return error(reason_);
}

}  // namespace oxae
