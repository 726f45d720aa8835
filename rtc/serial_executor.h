#pragma once
// A thread that runs posted tasks one at a time, in order. A peer without a
// caller-supplied executor gets one, so its callbacks never run on library threads.

#include <functional>
#include <memory>

#include "base/task.h"

namespace oxae {

class serialExecutor {
 public:
  serialExecutor();
  // Stops taking tasks, drops those not yet started and waits for the running one
  // (within the task stop bound), unless called from the executor's own thread: then
  // the running one finishes after, and the thread is joined by the task reaper.
  ~serialExecutor();
  serialExecutor(const serialExecutor&) = delete;
  serialExecutor& operator=(const serialExecutor&) = delete;

  void post(std::function<void()> task);

 private:
  struct state;
  std::shared_ptr<state> state_;
  task thread_;
};

}  // namespace oxae
