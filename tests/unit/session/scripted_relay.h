#pragma once
// An in-memory relay for session tests: every dial makes a socket whose incoming
// messages the test (or the relay's scripted reactions) queues, and every message the
// session writes is logged in order. Lets a test send what the real relay never would
// and shape timing exactly.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/io_pool.h"
#include "base/json.h"
#include "base/thread_safety.h"
#include "session/internet_session.h"
#include "session/signaling_socket.h"

namespace oxae::testing {

using namespace std::chrono_literals;

// Behaves as the real client socket does: a read started once the read deadline has
// passed fails as a timeout even with a message waiting, and leaves the socket dead.
// Reads wait on the shared pool without blocking it: the relay side wakes them.
class scriptedSocket final : public signalingSocket, public std::enable_shared_from_this<scriptedSocket> {
 public:
  explicit scriptedSocket(std::function<void(scriptedSocket&, const std::string&)> written)
      : written_(std::move(written)) {}

  asio::awaitable<readResult> asyncRead() override {
    co_return co_await asio::co_spawn(strand_, readOnStrand(shared_from_this()), asio::use_awaitable);
  }
  void setReadDeadline(clock::time_point deadline) override {
    {
      mutexLock lock(mu_);
      deadline_ = deadline;
    }
    wake();
  }
  asio::awaitable<status> asyncWrite(std::string text, clock::time_point) override {
    {
      mutexLock lock(mu_);
      if (closed_) co_return fail("connection closed");
    }
    written_(*this, text);
    co_return status{};
  }
  void close() override {
    {
      mutexLock lock(mu_);
      closed_ = true;
    }
    wake();
  }

  // Relay side.
  void push(const orderedJson& message) { pushText(writeJSON(message)); }
  void pushText(const std::string& text) {
    {
      mutexLock lock(mu_);
      inbox_.push_back(text);
    }
    wake();
  }
  // The relay closes with a close frame once the queued messages have been read.
  void pushClose(int code) {
    {
      mutexLock lock(mu_);
      closeCode_ = code;
    }
    wake();
  }
  bool closed() {
    mutexLock lock(mu_);
    return closed_;
  }
  clock::time_point readDeadline() {
    mutexLock lock(mu_);
    return deadline_;
  }

 private:
  // What the next read gets now; nothing while it has to wait.
  std::optional<readResult> take() {
    mutexLock lock(mu_);
    if (closed_) return std::unexpected(readFailure{readFailure::other, 0, "connection closed"});
    if (clock::now() >= deadline_) {
      closed_ = true;
      return std::unexpected(readFailure{readFailure::timeout, 0, "read deadline passed"});
    }
    if (!inbox_.empty()) {
      std::string text = std::move(inbox_.front());
      inbox_.pop_front();
      return text;
    }
    if (closeCode_) {
      closed_ = true;
      return std::unexpected(readFailure{readFailure::closed, *closeCode_, "close frame"});
    }
    return std::nullopt;
  }
  clock::time_point deadline() {
    mutexLock lock(mu_);
    return deadline_;
  }
  // Checking and arming the timer is one step on the strand, where a wake's cancel
  // runs too, so no wake is lost.
  static asio::awaitable<readResult> readOnStrand(std::shared_ptr<scriptedSocket> self) {
    for (;;) {
      if (auto taken = self->take()) co_return std::move(*taken);
      self->timer_.expires_at(std::min(self->deadline(), clock::now() + 50ms));
      boost::system::error_code ignored;
      co_await self->timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }
  void wake() {
    asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

  std::function<void(scriptedSocket&, const std::string&)> written_;
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(ioPool::shared().context());
  asio::steady_timer timer_{strand_};  // on strand_ only
  mutex mu_;
  std::deque<std::string> inbox_ GUARDED_BY(mu_);
  std::optional<int> closeCode_ GUARDED_BY(mu_);
  clock::time_point deadline_ GUARDED_BY(mu_) = clock::time_point::max();
  bool closed_ GUARDED_BY(mu_) = false;
};

// The relay: answers register, resume-host and the exact ping text as the real one
// does; anything else goes to react, which a test sets.
class scriptedRelay {
 public:
  struct sent {
    std::size_t socket;  // index of the dial
    orderedJson message;
    std::string text;
  };

  signalingDialer dialer() {
    return [this](contextPtr, std::string, std::size_t) -> asio::awaitable<result<signalingSocketPtr>> {
      co_return dial();
    };
  }

  std::shared_ptr<scriptedSocket> socket(std::size_t index) {
    std::lock_guard lock(mu_);
    return index < sockets_.size() ? sockets_[index] : nullptr;
  }
  std::size_t socketCount() {
    std::lock_guard lock(mu_);
    return sockets_.size();
  }
  int dials() {
    std::lock_guard lock(mu_);
    return dials_;
  }
  std::vector<sent> log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  // Everything of one type the session wrote, in order.
  std::vector<sent> ofType(const std::string& type) {
    std::vector<sent> found;
    for (auto& entry : log())
      if (entry.message.is_object() && entry.message.value("type", "") == type) found.push_back(entry);
    return found;
  }
  bool waitForType(const std::string& type, std::size_t count = 1, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      std::size_t seen = 0;
      for (const auto& entry : log_)
        if (entry.message.is_object() && entry.message.value("type", "") == type) ++seen;
      return seen >= count;
    });
  }

  std::string id = "0123456789AB";
  std::string code = "12345678";
  std::atomic<bool> viewerAway = false;  // what host-resumed says
  std::atomic<bool> refuseDials = false;
  std::atomic<bool> answerPings = true;
  // Called, outside the relay's lock, for every message other than register,
  // register-public, resume-host and ping.
  std::function<void(scriptedSocket&, const orderedJson&)> react;

 private:
  result<signalingSocketPtr> dial() {
    std::size_t index;
    {
      std::lock_guard lock(mu_);
      ++dials_;
      if (refuseDials) return fail("refused by the test");
      index = sockets_.size();
    }
    auto socket = std::make_shared<scriptedSocket>(
        [this, index](scriptedSocket& on, const std::string& text) { received(index, on, text); });
    std::lock_guard lock(mu_);
    sockets_.push_back(socket);
    cv_.notify_all();
    return socket;
  }

  void received(std::size_t index, scriptedSocket& on, const std::string& text) {
    orderedJson message;
    if (auto parsed = parseJSON(text)) message = *parsed;
    {
      std::lock_guard lock(mu_);
      log_.push_back({index, message, text});
      cv_.notify_all();
    }
    const std::string type = message.is_object() ? message.value("type", "") : "";
    if (text == R"({"type":"ping"})") {
      if (answerPings) on.push({{"type", "pong"}});
    } else if (type == "register" || type == "register-public") {
      on.push({{"type", "registered"}, {"id", id}, {"code", code}, {"expiresIn", 300}});
    } else if (type == "resume-host") {
      on.push({{"type", "host-resumed"}, {"viewerAway", viewerAway.load()}});
    } else if (react) {
      react(on, message);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<scriptedSocket>> sockets_;
  std::vector<sent> log_;
  int dials_ = 0;
};

// The bridge's side, keeping every update in order so a test can check what the user
// was shown on the way, not only the end state.
class recordingHost final : public sessionHost {
 public:
  void update(const internetSession*, const stateMap& changes) override {
    if (beforeUpdate) beforeUpdate(changes);
    std::lock_guard lock(mu_);
    history_.push_back(changes);
    for (const auto& [key, value] : changes) state_[key] = value;
    cv_.notify_all();
  }
  bool askApproval(const contextPtr& ctx, const std::string& label) override {
    {
      std::lock_guard lock(mu_);
      labels.push_back(label);
    }
    return approve ? approve(ctx) : false;
  }

  std::string text(const std::string& key) {
    std::lock_guard lock(mu_);
    auto found = state_.find(key);
    if (found == state_.end()) return {};
    if (auto* value = std::get_if<std::string>(&found->second)) return *value;
    return {};
  }
  std::optional<stateValue> value(const std::string& key) {
    std::lock_guard lock(mu_);
    auto found = state_.find(key);
    if (found == state_.end()) return std::nullopt;
    return found->second;
  }
  bool waitFor(const std::string& key, const std::string& want, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      auto found = state_.find(key);
      return found != state_.end() && found->second == stateValue(want);
    });
  }
  // Every text value key was given, in order.
  std::vector<std::string> textsOf(const std::string& key) {
    std::lock_guard lock(mu_);
    std::vector<std::string> texts;
    for (const auto& changes : history_) {
      auto found = changes.find(key);
      if (found == changes.end()) continue;
      if (auto* value = std::get_if<std::string>(&found->second)) texts.push_back(*value);
    }
    return texts;
  }

  std::function<bool(const contextPtr&)> approve;
  std::vector<std::string> labels;
  // Runs on the reporting thread before an update is applied, outside the host's lock:
  // a test can hold a report up there to force an order. Set before the session runs.
  std::function<void(const stateMap&)> beforeUpdate;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  stateMap state_;
  std::vector<stateMap> history_;
};

}  // namespace oxae::testing
