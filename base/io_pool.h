#pragma once
// The process's network context: one io_context served by a small pool of owned
// threads (the model is described in base/task.h).

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/asio.h"
#include "base/task.h"

namespace oxae {

class ioPool {
 public:
  // Starts threads threads, each running the context until stop().
  explicit ioPool(unsigned threads);
  ~ioPool() { stop(); }
  ioPool(const ioPool&) = delete;
  ioPool& operator=(const ioPool&) = delete;

  asio::io_context& context() { return io_; }
  asio::io_context::executor_type executor() { return io_.get_executor(); }
  // Ends the context's work and joins the threads; safe to call more than once, never
  // from a pool thread.
  void stop();

  // The pool every network client and server of the process shares: two threads,
  // started on first use, alive until the process ends.
  static ioPool& shared();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Runs fn, which may block, as a task of its own and resumes the awaiting coroutine on
// its executor with fn's result (an exception from fn is rethrown there). The task is
// joined before the coroutine goes on, so nothing outlives the call.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> runBlocking(std::string name, F fn) {
  using R = std::invoke_result_t<F&>;
  struct shared {
    F fn;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
    std::exception_ptr failure;
  };
  auto state = std::make_shared<shared>(shared{std::move(fn), std::nullopt, nullptr});
  task worker;
  auto executor = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        worker = task(std::move(name), [state, held, executor](const contextPtr&) {
          try {
            if constexpr (std::is_void_v<R>) {
              state->fn();
              state->value.emplace(true);
            } else {
              state->value.emplace(state->fn());
            }
          } catch (...) {
            state->failure = std::current_exception();
          }
          asio::post(executor, [held] { (*held)(); });
        });
      },
      asio::use_awaitable);
  (void)worker.stop();
  if (state->failure) std::rethrow_exception(state->failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(*state->value);
}

}  // namespace oxae
