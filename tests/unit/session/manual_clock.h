#pragma once
// A clock for media pump tests that moves only when the test moves it. Each step goes
// to the next deadline a waiting thread has set, then waits until the pump's threads
// are all waiting again; so when advance returns, what the pump does in that stretch
// of time is done, and "nothing happened" needs no sleep.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "session/media_clock.h"

namespace oxae::testing {

class manualClock final : public mediaClock {
 public:
  using duration = clock::duration;
  using time_point = clock::time_point;

  // threads: how many threads wait on this clock while the pump is idle.
  explicit manualClock(std::size_t threads = 2) : threads_(threads) {}

  time_point now() override {
    std::lock_guard lock(core_->mu);
    return core_->now;
  }

  bool waitUntil(const contextPtr& ctx, time_point deadline) override {
    auto core = core_;
    auto hook = ctx->onCancel([core] {
      std::lock_guard lock(core->mu);
      core->cv.notify_all();
    });
    std::unique_lock lock(core->mu);
    core->awake.erase(std::this_thread::get_id());
    if (!ctx->done() && core->now < deadline) {
      auto at = core->waiting.insert(deadline);
      core->cv.notify_all();
      core->cv.wait(lock, [&] { return ctx->done() || core->now >= deadline; });
      core->waiting.erase(at);
    }
    const bool ended = ctx->done();
    if (!ended) core->awake[std::this_thread::get_id()] = ctx;
    lock.unlock();
    ctx->forget(hook);
    return ended;
  }

  // Moves time on at once without waiting for anyone: for a fake that takes time itself.
  void jump(duration span) {
    std::lock_guard lock(core_->mu);
    core_->now += span;
    core_->cv.notify_all();
  }

  // Waits, in real time and bounded, until every pump thread waits for a later time.
  bool settle() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::unique_lock lock(core_->mu);
    while (!quiet()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      core_->cv.wait_for(lock, std::chrono::milliseconds(5));
    }
    return true;
  }

  // Moves time on by span, stopping at every deadline on the way.
  bool advance(duration span) {
    const time_point target = now() + span;
    for (;;) {
      if (!settle()) return false;
      if (!step(target)) return settle();
    }
  }

  // Moves time from deadline to deadline until test holds, at most limit on.
  bool advanceUntil(const std::function<bool()>& test, duration limit) {
    const time_point end = now() + limit;
    for (;;) {
      if (!settle()) return false;
      if (test()) return true;
      if (!step(end)) {
        if (!settle()) return false;
        return test();
      }
    }
  }

 private:
  struct core {
    std::mutex mu;
    std::condition_variable cv;
    time_point now = time_point(std::chrono::hours(1));
    std::multiset<time_point> waiting;
    // Threads that have woken and not waited again, with the context they watch.
    std::map<std::thread::id, contextPtr> awake;
  };

  bool quiet() {
    for (const auto& [id, ctx] : core_->awake)
      if (!ctx->done()) return false;
    return core_->waiting.size() >= threads_ && (core_->waiting.empty() || *core_->waiting.begin() > core_->now);
  }

  // Moves to the next deadline before target, or to target; false once at target.
  bool step(time_point target) {
    std::lock_guard lock(core_->mu);
    time_point next = target;
    if (!core_->waiting.empty() && *core_->waiting.begin() < target) next = *core_->waiting.begin();
    if (core_->now < next) core_->now = next;
    core_->cv.notify_all();
    return next < target;
  }

  std::size_t threads_;
  std::shared_ptr<core> core_ = std::make_shared<core>();
};

}  // namespace oxae::testing
