#include "base/task.h"

#include <cstdlib>
#include <list>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#endif

#include "base/log.h"
#include "base/signal.h"
#include "base/thread_safety.h"

namespace oxae {
namespace {

// Joins the threads of tasks that did not end within their stop bound, once they end.
// It lives as long as the process: threads still blocked at exit end with it.
class reaper {
 public:
  static reaper& shared() {
    static reaper* instance = [] {
      auto* made = new reaper();  // never destroyed, see above
      // Threads whose body has ended by exit are joined then, so none ends unjoined.
      std::atexit([] { shared().joinAtExit(); });
      return made;
    }();
    return *instance;
  }

  // Joins what has ended, waiting a little for bodies still running.
  void joinAtExit() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::list<held> all;
    {
      mutexLock lock(mu_);
      all.swap(held_);
    }
    for (auto& one : all) {
      if (!one.ended->waitUntil(deadline) || one.thread.get_id() == std::this_thread::get_id()) {
        mutexLock lock(mu_);
        held_.push_back(std::move(one));
        continue;
      }
      one.thread.join();
    }
  }

  void adopt(std::thread thread, signalPtr ended) {
    std::list<held> finished;
    {
      mutexLock lock(mu_);
      collect(finished);
      held_.push_back({std::move(thread), std::move(ended)});
    }
    joinAll(finished);
  }

  std::size_t pending() {
    std::list<held> finished;
    std::size_t left = 0;
    {
      mutexLock lock(mu_);
      collect(finished);
      left = held_.size();
    }
    joinAll(finished);
    return left;
  }

 private:
  struct held {
    std::thread thread;
    signalPtr ended;
  };

  // Moves out the threads whose body returned and that are not the calling thread.
  void collect(std::list<held>& finished) REQUIRES(mu_) {
    for (auto at = held_.begin(); at != held_.end();) {
      auto next = std::next(at);
      if (at->ended->raised() && at->thread.get_id() != std::this_thread::get_id()) {
        finished.splice(finished.end(), held_, at);
      }
      at = next;
    }
  }

  static void joinAll(std::list<held>& finished) {
    for (auto& one : finished) one.thread.join();
  }

  mutex mu_;
  std::list<held> held_ GUARDED_BY(mu_);
};

void nameThread([[maybe_unused]] const std::string& name) {
#if defined(__linux__)
  // Linux keeps at most 15 characters.
  (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}

}  // namespace

struct task::state {
  std::string name;
  contextPtr ctx;
  signalPtr ended = std::make_shared<signal>();
  std::thread thread;
};

task::task(std::string name, body fn, const contextPtr& parent) : state_(std::make_shared<state>()) {
  state_->name = std::move(name);
  state_->ctx = context::withCancel(parent);
  state_->thread = std::thread([name = state_->name, ctx = state_->ctx, ended = state_->ended, fn = std::move(fn)]() mutable {
    nameThread(name);
    fn(ctx);
    // What the body captured goes before the task counts as ended.
    fn = nullptr;
    ended->raise();
  });
}

task& task::operator=(task&& other) noexcept {
  if (this != &other) {
    (void)stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

bool task::running() const { return state_ && !state_->ended->raised(); }

bool task::waitFor(clock::duration timeout) const { return !state_ || state_->ended->waitFor(timeout); }

const contextPtr& task::ctx() const {
  static const contextPtr none = [] {
    auto ended = context::withCancel(context::background());
    ended->cancel();
    return ended;
  }();
  return state_ ? state_->ctx : none;
}

bool task::stop(clock::duration bound) {
  auto held = std::move(state_);
  if (!held) return true;
  held->ctx->cancel();
  const bool own = held->thread.get_id() == std::this_thread::get_id();
  if (!own && held->ended->waitFor(bound)) {
    held->thread.join();
    return true;
  }
  if (!own) logLine("task " + held->name + " did not end within its stop limit");
  reaper::shared().adopt(std::move(held->thread), held->ended);
  return false;
}

std::size_t tasksAwaitingJoin() { return reaper::shared().pending(); }

struct taskGroup::state {
  mutex mu;
  bool stopped GUARDED_BY(mu) = false;
  std::list<task> tasks GUARDED_BY(mu);
};

std::shared_ptr<taskGroup::state> taskGroup::makeState() { return std::make_shared<state>(); }

bool taskGroup::start(std::string name, task::body fn, const contextPtr& parent) {
  std::list<task> finished;
  {
    mutexLock lock(state_->mu);
    if (state_->stopped) return false;
    for (auto at = state_->tasks.begin(); at != state_->tasks.end();) {
      auto next = std::next(at);
      if (!at->running()) finished.splice(finished.end(), state_->tasks, at);
      at = next;
    }
    state_->tasks.emplace_back(std::move(name), std::move(fn), parent);
  }
  // Joined off the lock; their bodies have returned, so this does not wait.
  return true;
}

bool taskGroup::stop(task::clock::duration bound) {
  std::list<task> all;
  {
    mutexLock lock(state_->mu);
    state_->stopped = true;
    all.swap(state_->tasks);
  }
  for (auto& one : all) one.ctx()->cancel();
  const auto deadline = task::clock::now() + bound;
  bool ended = true;
  for (auto& one : all) {
    auto left = deadline - task::clock::now();
    ended = one.stop(std::max<task::clock::duration>(left, task::clock::duration::zero())) && ended;
  }
  return ended;
}

std::size_t taskGroup::running() const {
  mutexLock lock(state_->mu);
  std::size_t count = 0;
  for (const auto& one : state_->tasks) count += one.running() ? 1 : 0;
  return count;
}

}  // namespace oxae
