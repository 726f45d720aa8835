#pragma once
// How this program runs concurrent work:
// - Network work (sockets, timers, TLS, WebSockets) runs on one shared io_context served
//   by a small pool of threads (ioPool, base/io_pool.h). Sequential network logic, such
//   as the signaling loop and each connection of the local service, is a coroutine on
//   that pool; nothing on it may block. Whatever needs its steps kept in order (one
//   server, one socket) runs on a strand of the pool.
// - A thread is started only where a blocking call needs one: screen and audio capture,
//   native prompts and child processes, COM, request handlers that wait on the session,
//   GStreamer's own callbacks. Each such thread belongs to a task (below) or to an object
//   that joins it; its owner's stop() ends it within a time bound. No thread is ever
//   detached.
// - Blocking work that a coroutine needs done (a prompt, a GStreamer negotiation) runs
//   as a task and hands its result back to the pool (runBlocking in base/io_pool.h).
// - Shared state is guarded by the annotated mutex of base/thread_safety.h, so the
//   compiler checks which lock guards which field.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"

namespace oxae {

inline constexpr std::chrono::seconds defaultStopBound{5};

// One thread that runs a body with a cancellation context, owned by this object.
class task {
 public:
  using clock = std::chrono::steady_clock;
  using body = std::function<void(const contextPtr& ctx)>;

  task() = default;
  // Starts fn on a thread of its own. Its context ends on stop() or when parent ends.
  explicit task(std::string name, body fn, const contextPtr& parent = context::background());
  ~task() { (void)stop(); }
  task(task&& other) noexcept = default;
  // Stops the task held so far before taking the other one.
  task& operator=(task&& other) noexcept;
  task(const task&) = delete;
  task& operator=(const task&) = delete;

  // True from the start until the body has returned.
  bool running() const;
  // Waits for the body to return, without ending its context.
  bool waitFor(clock::duration timeout) const;
  const contextPtr& ctx() const;

  // Ends the task's context and waits up to bound for the body to return, then joins
  // the thread. Returns true when the body had returned. A body still running at the
  // bound (a blocking call that does not watch its context), or a stop() from the
  // task's own thread, hands the thread to the process's reaper, which joins it once
  // the body returns. A task that holds nothing returns true.
  bool stop(clock::duration bound = defaultStopBound);

 private:
  struct state;
  std::shared_ptr<state> state_;
};

// Any number of tasks with one owner; finished ones are joined as new ones start.
class taskGroup {
 public:
  taskGroup() = default;
  ~taskGroup() { (void)stop(); }
  taskGroup(const taskGroup&) = delete;
  taskGroup& operator=(const taskGroup&) = delete;

  // Starts fn as a task of this group; after stop(), starts nothing and returns false.
  bool start(std::string name, task::body fn, const contextPtr& parent = context::background());
  // Stops every task, all within one bound; true when all had returned.
  bool stop(task::clock::duration bound = defaultStopBound);
  // Tasks whose body has not returned yet.
  std::size_t running() const;

 private:
  struct state;
  std::shared_ptr<state> state_ = makeState();
  static std::shared_ptr<state> makeState();
};

// Threads handed to the reaper and not joined yet (for tests and diagnostics).
std::size_t tasksAwaitingJoin();

}  // namespace oxae
