#include "rtc/serial_executor.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace oxae {

struct serialExecutor::state {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  bool stopping = false;
  std::thread thread;

  void loop() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stopping || !tasks.empty(); });
      if (stopping) return;
      auto task = std::move(tasks.front());
      tasks.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // captured state is released off the lock, before the next wait
      lock.lock();
    }
  }
};

serialExecutor::serialExecutor() : state_(std::make_shared<state>()) {
  // The thread keeps the state alive, so it may outlive this object when detached.
  state_->thread = std::thread([s = state_] { s->loop(); });
}

serialExecutor::~serialExecutor() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    dropped.swap(state_->tasks);
  }
  state_->cv.notify_all();
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    state_->thread.detach();
  } else {
    state_->thread.join();
  }
}

void serialExecutor::post(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return;
    state_->tasks.push_back(std::move(task));
  }
  state_->cv.notify_one();
}

}  // namespace oxae
