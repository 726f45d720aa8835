#pragma once
// One signaling WebSocket. The session loop reads and writes it as coroutines on the
// shared I/O pool; other threads use the blocking forms. Every socket serializes the
// access to its stream itself, so writes from the loop, the keep-alive and other
// threads may overlap (they go out in call order), and close may come from any thread.

#include <cassert>
#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io_pool.h"
#include "base/thread_safety.h"

namespace oxae {

// Why a read failed; the diagnostic shown to the user is made from it.
struct readFailure {
  enum kind_t { other, timeout, closed } kind = other;
  int closeCode = 0;  // for closed: the code of the peer's close frame
  std::string text;   // technical detail
};

using readResult = std::expected<std::string, readFailure>;

class signalingSocket {
 public:
  using clock = std::chrono::steady_clock;
  virtual ~signalingSocket() = default;

  // One text message. Fails once the read deadline passes (the connection is then
  // unusable), on a close frame, and on a message over the read limit. One read at a
  // time.
  virtual asio::awaitable<readResult> asyncRead() = 0;
  virtual void setReadDeadline(clock::time_point deadline) = 0;
  // One text message, given up (and the connection closed) at the deadline.
  virtual asio::awaitable<status> asyncWrite(std::string text, clock::time_point deadline) = 0;
  // Closes the network connection without a close handshake; pending calls fail.
  virtual void close() = 0;

  // Blocking forms, for threads outside the I/O pool only: a pool thread waiting here
  // could be the one the operation needs.
  readResult read();
  status write(std::string_view text, clock::time_point deadline);
};

using signalingSocketPtr = std::shared_ptr<signalingSocket>;

// Opens a WebSocket to url; ctx ends the attempt early. The socket comes back with
// readLimit set and no read deadline.
using signalingDialer =
    std::function<asio::awaitable<result<signalingSocketPtr>>(contextPtr ctx, std::string url, std::size_t readLimit)>;

// "WebSocket ditutup (%d)", "WebSocket tidak merespons" or "Pembacaan WebSocket gagal".
std::string signalingReason(const readFailure& failure);

// Runs work on the shared pool and waits for its result (an exception is rethrown
// here). For threads outside the pool only, as the blocking socket calls.
template <class T>
T waitOnPool(asio::awaitable<T> work) {
  assert(!ioPool::shared().executor().running_in_this_thread());
  auto outcome = std::make_shared<std::promise<T>>();
  auto future = outcome->get_future();
  asio::co_spawn(ioPool::shared().executor(), std::move(work), [outcome](std::exception_ptr failure, T value) {
    if (failure) {
      outcome->set_exception(failure);
      return;
    }
    outcome->set_value(std::move(value));
  });
  return future.get();
}

// A one-shot event that a coroutine awaits with a deadline and any thread raises:
// the wait of the signaling coroutines for a timer, a context or a finished task.
class awaitableEvent : public std::enable_shared_from_this<awaitableEvent> {
 public:
  using clock = std::chrono::steady_clock;
  static std::shared_ptr<awaitableEvent> make();

  void raise();
  bool raised() const;
  // True once raised; false when the deadline came first. One waiter at a time.
  asio::awaitable<bool> waitUntil(clock::time_point deadline);

 private:
  explicit awaitableEvent(asio::strand<asio::io_context::executor_type> strand);

  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;  // used on strand_ only
  mutable mutex mu_;
  bool raised_ GUARDED_BY(mu_) = false;
};

// Waits for duration unless ctx ends first; true when ctx has ended.
asio::awaitable<bool> endsWithin(contextPtr ctx, std::chrono::steady_clock::duration duration);

}  // namespace oxae
