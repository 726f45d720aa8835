#include "rtc/serial_executor.h"

#include <deque>
#include <utility>

#include "base/task.h"
#include "base/thread_safety.h"

namespace oxae {

struct serialExecutor::state {
  mutex mu;
  conditionVariable cv;
  std::deque<std::function<void()>> tasks GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;

  void loop() {
    mutexLock lock(mu);
    for (;;) {
      while (!stopping && tasks.empty()) cv.wait(lock);
      if (stopping) return;
      auto next = std::move(tasks.front());
      tasks.pop_front();
      lock.unlock();
      next();
      next = nullptr;  // captured state is released off the lock, before the next wait
      lock.lock();
    }
  }
};

// The thread's body keeps the state alive: stopped from its own thread, the task
// finishes the running function after this object is gone.
serialExecutor::serialExecutor()
    : state_(std::make_shared<state>()), thread_("rtc executor", [s = state_](const contextPtr&) { s->loop(); }) {}

serialExecutor::~serialExecutor() {
  std::deque<std::function<void()>> dropped;
  {
    mutexLock lock(state_->mu);
    state_->stopping = true;
    dropped.swap(state_->tasks);
  }
  state_->cv.notify_all();
  // From the executor's own thread this returns at once and the reaper joins the
  // thread once the running function returns.
  (void)thread_.stop();
}

void serialExecutor::post(std::function<void()> task) {
  {
    mutexLock lock(state_->mu);
    if (state_->stopping) return;
    state_->tasks.push_back(std::move(task));
  }
  state_->cv.notify_one();
}

}  // namespace oxae
