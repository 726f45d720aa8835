/*
 * Runs the server end of one WebSocket as reading, writing and watching coroutines on the server's
 * strand, sharing an impl with the handler's thread through mutex-guarded queues. accept
 * configures Beast and answers the upgrade; run then spawns the writer and watcher and reads until
 * the end. send and close queue work under the mutex and wake the writer by posting a cancel of
 * its parked timer. receive blocks on a condition variable that the reader and finish notify.
 * abort only cuts the TCP connection; finish, run once, records the close code and error and
 * releases every waiter.
 */
#include "base/websocket.h"

#include <algorithm>
#include <utility>

#include <boost/asio/redirect_error.hpp>

#include "base/websocket_server.h"

namespace oxae {
namespace {
namespace websocket = beast::websocket;
using errorCode = boost::system::error_code;

// Failures land in ec instead of being thrown, so each co_await is followed by a check of ec.
auto ignoring(errorCode& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// close() replaces any code outside these ranges, such as 1005 or 1006, with 1000.
bool sendableCode(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// A close frame holds at most 123 bytes of reason; the cut keeps whole UTF-8 characters.
std::string cutReason(std::string_view reason) {
  std::size_t end = std::min<std::size_t>(reason.size(), 123);
  // Example: a 130-byte reason whose bytes 122-123 are one two-byte character starts at end 123 (a
  // continuation byte), steps back to 122 and keeps 122 bytes.
  if (end < reason.size()) {
    while (end > 0 && (static_cast<unsigned char>(reason[end]) & 0xC0) == 0x80) --end;
  }
  return std::string(reason.substr(0, end));
}

bool base64Key(std::string_view key) {
  // 16 random bytes: 22 Base64 characters and "==".
  if (key.size() != 24 || key.substr(22) != "==") return false;
  // Only the standard alphabet is accepted; "-" and "_" make the key invalid.
  return std::all_of(key.begin(), key.begin() + 22, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
}

}  // namespace

// Checks run in order: a request that is no upgrade gets 426 before anything else is looked at; a
// non-1.1 request, a missing Host or a malformed key gives 400; a version other than 13 gives 426.
unsigned webSocketRefusal(const http::request<http::string_body>& req) {
  if (!websocket::is_upgrade(req)) return 426;
  if (req.version() != 11 || req.count(http::field::host) == 0) return 400;
  const auto key = req[http::field::sec_websocket_key];
  if (!base64Key(std::string_view(key.data(), key.size()))) return 400;
  if (req[http::field::sec_websocket_version] != "13") return 426;
  return 0;
}

// Each member forwards to the shared impl, which the server's coroutines also hold by shared_ptr,
// so they keep it alive after this handle goes.
webSocket::webSocket(std::shared_ptr<impl> state) : impl_(std::move(state)) {}
webSocket::~webSocket() = default;

result<webSocketMessage> webSocket::receive(const contextPtr& ctx) { return impl_->receive(ctx); }
status webSocket::send(webSocketMessage message) { return impl_->send(std::move(message)); }
void webSocket::close(std::uint16_t code, std::string_view reason) { impl_->close(code, reason); }
std::size_t webSocket::bufferedBytes() const { return impl_->bufferedBytes(); }
std::optional<std::uint16_t> webSocket::closeCode() const { return impl_->closeCode(); }

namespace {
// Zero would mean "no limit" to Beast for messages and "never read" to the reader.
webSocketLimits usable(webSocketLimits limits) {
  limits.messageBytes = std::max<std::size_t>(limits.messageBytes, 1);
  limits.receiveQueueBytes = std::max<std::size_t>(limits.receiveQueueBytes, 1);
  return limits;
}
}  // namespace

// executor_ is declared before ws_, so it is read from tcp before ws_ moves tcp away.
webSocket::impl::impl(beast::tcp_stream tcp, const webSocketLimits& limits, spawner spawn)
    : limits_(usable(limits)),
      spawn_(std::move(spawn)),
      executor_(tcp.get_executor()),
      ws_(std::move(tcp)),
      readerWake_(executor_),
      writerWake_(executor_),
      watchTimer_(executor_) {}

asio::awaitable<bool> webSocket::impl::accept(std::shared_ptr<impl> self, const http::request<http::string_body>& req,
                                              const headerList& headers) {
  auto& ws = self->ws_;
  // Until the upgrade answer is written Beast enforces the handshake limit; there is no idle
  // timeout and no keep-alive ping of Beast's own.
  ws.set_option(websocket::stream_base::timeout{self->limits_.handshake, websocket::stream_base::none(), false});
  // The answer carries what the handler chose and nothing of the HTTP routes' answers; the
  // handshake's own fields stay Beast's.
  ws.set_option(websocket::stream_base::decorator([headers](websocket::response_type& res) {
    // res.insert appends, so a name the handler gives twice yields two fields.
    for (const auto& [name, value] : headers) {
      if (equalFoldASCII(name, "Upgrade") || equalFoldASCII(name, "Connection") ||
          equalFoldASCII(name, "Sec-WebSocket-Accept") || equalFoldASCII(name, "Sec-WebSocket-Extensions")) {
        continue;
      }
      res.insert(name, value);
    }
  }));
  ws.read_message_max(self->limits_.messageBytes);
  // One frame per message: a browser reassembles either way, and big binary messages
  // (video) cost fewer frame headers.
  ws.auto_fragment(false);
  // Pings, pongs and close frames all count as hearing the peer. A raw pointer suffices because
  // the callback lives in ws_, which self owns; a shared_ptr here would keep self alive through
  // its own member.
  ws.control_callback([raw = self.get()](websocket::frame_type kind, beast::string_view) {
    raw->lastHeard_ = clock::now();
    if (kind == websocket::frame_type::close) raw->closeFrameSeen_ = true;
  });

  errorCode ec;
  co_await ws.async_accept(req, ignoring(ec));
  // abort stores the reason, so finish reports it with code 1006 instead of the raw error text.
  if (ec) {
    self->abort("WebSocket handshake failed: " + ec.message());
    self->finish(ec);
    co_return false;
  }
  // From here the watcher keeps time; Beast's own timer would race it.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  // Both clocks start at acceptance: the first ping is due pingEvery later and silence counts from
  // here.
  self->lastHeard_ = self->lastPing_ = clock::now();
  co_return true;
}

asio::awaitable<void> webSocket::impl::run(std::shared_ptr<impl> self) {
  // Only the reader runs inside run, so run returns when reading returns; the writer and watcher
  // end on their own once ended_ is set.
  self->spawn_(writeLoop(self));
  self->spawn_(watchLoop(self));
  co_await readLoop(self);
}

asio::awaitable<void> webSocket::impl::readLoop(std::shared_ptr<impl> self) {
  for (;;) {
    bool wait = false;
    {
      mutexLock lock(self->mu_);
      // While receive lags behind, the peer is not read (TCP holds it back). After our close
      // went out or the connection was cut, a read only collects the end.
      wait = self->incomingBytes_ >= self->limits_.receiveQueueBytes && !self->transportDone_ && !self->closeSent_;
      self->readerWaiting_ = wait;
    }
    if (wait) {
      errorCode ignored;
      // A far-future expiry never fires; only a cancel from receive, the writer's close, abort or
      // finish wakes the reader, which then re-checks.
      self->readerWake_.expires_at(clock::time_point::max());
      co_await self->readerWake_.async_wait(ignoring(ignored));
      continue;
    }
    errorCode ec;
    co_await self->ws_.async_read(self->readBuffer_, ignoring(ec));
    self->lastHeard_ = clock::now();
    if (ec) {
      // closed means the peer's close frame was read; finish then reports the code from
      // ws_.reason().
      if (ec == websocket::error::closed) self->closeFrameSeen_ = true;
      // The writer, finishing its own close later, ends the socket with this error when set.
      self->readerDone_ = true;
      self->readerError_ = ec;
      // Our closing handshake, still running, ends the socket when it is through.
      if (!self->closing_) self->finish(ec);
      co_return;
    }
    // The buffer is emptied so the next read does not append to this message.
    webSocketMessage message{self->ws_.got_binary(), beast::buffers_to_string(self->readBuffer_.data())};
    self->readBuffer_.consume(self->readBuffer_.size());
    {
      mutexLock lock(self->mu_);
      // Only payload bytes are counted, matching what receive subtracts.
      self->incomingBytes_ += message.bytes.size();
      self->incoming_.push_back(std::move(message));
    }
    self->changed_.notify_all();
  }
}

asio::awaitable<void> webSocket::impl::writeLoop(std::shared_ptr<impl> self) {
  for (;;) {
    std::optional<webSocketMessage> next;
    std::optional<closeAsk> ask;
    {
      mutexLock lock(self->mu_);
      if (self->ended_) co_return;
      self->writerWaiting_ = false;
      // A close waits for the queue to drain unless urgent; send refuses once closeAsk_ is set, so
      // the queue can only shrink and the close is reached.
      if (self->closeAsk_ && (self->closeAsk_->urgent || self->outgoing_.empty())) {
        ask = *self->closeAsk_;
      } else if (!self->outgoing_.empty()) {
        next = std::move(self->outgoing_.front());
        self->outgoing_.pop_front();
      } else {
        // send posts a wake only while this is set; it is cleared at the top of each pass, so
        // sends during a write post nothing.
        self->writerWaiting_ = true;
      }
    }
    if (ask) {
      errorCode ec;
      // With the transport cut or the reader ended no close frame goes out, yet closeSent_ still
      // marks our close as done.
      if (!self->transportDone_ && !self->readerDone_) {
        // While closing_ is set a failing reader leaves finish to this coroutine, which checks
        // readerDone_ after async_close.
        self->closing_ = true;
        const websocket::close_reason frame(static_cast<websocket::close_code>(ask->code),
                                            beast::string_view(ask->reason.data(), ask->reason.size()));
        co_await self->ws_.async_close(frame, ignoring(ec));
        self->closing_ = false;
        // Success means the peer's close frame came back (read by the close itself when the
        // reader was between reads).
        if (!ec) self->closeFrameSeen_ = true;
      }
      // The reader's pause condition tests closeSent_, so from now on it reads regardless of the
      // receive queue.
      self->closeSent_ = true;
      if (self->readerDone_) {
        self->finish(self->readerError_ ? self->readerError_ : ec);
      } else {
        // A reader waiting for receive reads now, and collects the end.
        self->readerWake_.cancel();
      }
      co_return;
    }
    if (next) {
      const std::size_t size = next->bytes.size();
      errorCode ec;
      self->ws_.binary(next->binary);
      co_await self->ws_.async_write(asio::buffer(next->bytes), ignoring(ec));
      {
        mutexLock lock(self->mu_);
        // outgoingBytes_ counted this message until now, so bufferedBytes included it; the min
        // keeps the unsigned count from wrapping.
        if (!self->ended_) self->outgoingBytes_ -= std::min(size, self->outgoingBytes_);
      }
      // Cutting the connection makes the reader's read fail, and the reader then calls finish with
      // the abort reason.
      if (ec) {
        self->abort("WebSocket write failed: " + ec.message());
        co_return;
      }
      continue;
    }
    errorCode ignored;
    self->writerWake_.expires_at(clock::time_point::max());
    co_await self->writerWake_.async_wait(ignoring(ignored));
  }
}

asio::awaitable<void> webSocket::impl::watchLoop(std::shared_ptr<impl> self) {
  const auto& limits = self->limits_;
  for (;;) {
    bool paused = false;
    std::optional<clock::time_point> askedAt;
    {
      mutexLock lock(self->mu_);
      if (self->ended_) co_return;
      paused = self->readerWaiting_;
      if (self->closeAsk_) askedAt = self->closeAsk_->at;
    }
    const auto now = clock::now();
    auto next = clock::time_point::max();
    // finish cancels watchTimer_, and the next pass sees ended_ and returns.
    if (self->transportDone_) {
      // The reader collects the end and wakes us.
    } else if (askedAt && now >= *askedAt + limits.closing) {
      self->abort("WebSocket closing handshake timed out");
    } else {
      if (askedAt) next = *askedAt + limits.closing;
      // A peer we do not read cannot be heard; it is judged again once reading resumes.
      if (paused) self->lastHeard_ = now;
      // Example: silence 30 s and last heard at t, so the peer is dropped at t+30 s; continue
      // re-runs the pass, which then finds transportDone_ and sleeps.
      if (limits.silence.count() > 0 && now - self->lastHeard_ >= limits.silence) {
        self->abort("WebSocket peer stopped answering");
        continue;
      }
      if (limits.silence.count() > 0) next = std::min(next, self->lastHeard_ + limits.silence);
      // No ping once a close is asked and only one at a time; pingOnce clears pingInFlight_ and
      // cancels the timer so the next ping is planned from lastPing_.
      if (limits.pingEvery.count() > 0 && !askedAt && !self->pingInFlight_) {
        if (now - self->lastPing_ >= limits.pingEvery) {
          self->pingInFlight_ = true;
          self->lastPing_ = now;
          // A ping waits behind a message being written; the watch must not.
          self->spawn_(pingOnce(self));
        } else {
          next = std::min(next, self->lastPing_ + limits.pingEvery);
        }
      }
    }
    errorCode ignored;
    // With nothing due, next stays at max; any cancel wakes the watcher early and the pass
    // recomputes.
    self->watchTimer_.expires_at(next);
    co_await self->watchTimer_.async_wait(ignoring(ignored));
  }
}

asio::awaitable<void> webSocket::impl::pingOnce(std::shared_ptr<impl> self) {
  errorCode ec;
  // The error is not acted on; a broken connection surfaces in the reader.
  co_await self->ws_.async_ping({}, ignoring(ec));
  self->pingInFlight_ = false;
  self->watchTimer_.cancel();
}

void webSocket::impl::finish(const errorCode& ec) {
  // Later calls from accept, the reader or the writer return here.
  if (finished_) return;
  finished_ = true;
  std::uint16_t code = wsCode::abnormal;
  std::string text;
  // Code order: a seen close frame gives the peer's code (1005 when it had none); an abort reason
  // keeps 1006; then 1009 for too big, 1007 for bad UTF-8, 1002 for other WebSocket errors, and
  // 1006 for anything else.
  if (closeFrameSeen_ || ec == websocket::error::closed) {
    const auto& reason = ws_.reason();
    code = reason.code == websocket::close_code::none ? wsCode::noStatus : static_cast<std::uint16_t>(reason.code);
    text = "WebSocket closed (" + std::to_string(code) + (reason.reason.empty() ? "" : ": " + std::string(reason.reason.data(), reason.reason.size())) + ")";
  } else if (abortReason_) {
    text = *abortReason_;
  } else if (ec == websocket::error::message_too_big) {
    code = wsCode::tooBig;
    text = "WebSocket message larger than " + std::to_string(limits_.messageBytes) + " bytes";
  } else if (ec == websocket::error::bad_frame_payload) {
    code = wsCode::invalidPayload;
    text = "WebSocket text message is not UTF-8";
  } else if (ec.category() == websocket::make_error_code(websocket::error::closed).category()) {
    code = wsCode::protocolError;
    text = "WebSocket protocol error: " + ec.message();
  } else {
    text = "WebSocket connection lost: " + ec.message();
  }
  // Setting this first makes a later abort return at once.
  transportDone_ = true;
  beast::get_lowest_layer(ws_).close();
  {
    mutexLock lock(mu_);
    ended_ = true;
    // receive returns end_ only after incoming_ is drained; unsent messages are dropped.
    end_ = error(text, 0, code);
    code_ = code;
    outgoing_.clear();
    outgoingBytes_ = 0;
  }
  // Every waiter wakes: receive on changed_, and the three coroutines, which see ended_ or their
  // finished state.
  changed_.notify_all();
  readerWake_.cancel();
  writerWake_.cancel();
  watchTimer_.cancel();
}

void webSocket::impl::abort(std::string why) {
  // Only the first abort records its reason. Setting ended_ is left to finish, reached when the
  // reader's read fails.
  if (transportDone_) return;
  transportDone_ = true;
  abortReason_ = std::move(why);
  beast::get_lowest_layer(ws_).close();
  readerWake_.cancel();
  writerWake_.cancel();
}

void webSocket::impl::wakeFromOutside() {
  // The timers belong to the strand, so the cancels are posted there; the captured shared_ptr
  // keeps impl alive until the lambda runs.
  asio::post(executor_, [self = shared_from_this()] {
    self->writerWake_.cancel();
    self->watchTimer_.cancel();
  });
}

void webSocket::impl::shutdown() {
  {
    mutexLock lock(mu_);
    if (ended_) return;
    // An earlier close keeps its code, reason and deadline and only stops waiting for the queue.
    if (closeAsk_) {
      closeAsk_->urgent = true;
    } else {
      closeAsk_ = closeAsk{wsCode::goingAway, {}, true, clock::now()};
    }
    // Only queued messages are subtracted; a message being written is subtracted by the writer
    // when its write ends.
    for (const auto& message : outgoing_) outgoingBytes_ -= std::min(message.bytes.size(), outgoingBytes_);
    outgoing_.clear();
  }
  writerWake_.cancel();
  watchTimer_.cancel();
}

result<webSocketMessage> webSocket::impl::receive(const contextPtr& ctx) {
  // With no ctx, receive waits only for a message or the end.
  const contextPtr& watched = ctx ? ctx : context::background();
  auto self = shared_from_this();
  // Taking the mutex before notifying keeps the notify from falling between receive's done() check
  // and its wait.
  const auto hook = watched->onCancel([self] {
    { mutexLock lock(self->mu_); }
    self->changed_.notify_all();
  });
  result<webSocketMessage> out = fail("WebSocket receive");
  bool wakeReader = false;
  {
    mutexLock lock(mu_);
    while (incoming_.empty() && !ended_ && !watched->done()) changed_.wait(lock);
    // Cancellation wins: a done ctx returns its error even while messages wait, and they stay
    // queued.
    if (watched->done()) {
      out = std::unexpected(watched->err().value_or(error(canceledText)));
    } else if (!incoming_.empty()) {
      out = std::move(incoming_.front());
      incoming_.pop_front();
      incomingBytes_ -= std::min(out->bytes.size(), incomingBytes_);
      // Only the receive that brings the total under the limit posts the reader's wake; clearing
      // readerWaiting_ stops later receives from posting again.
      if (readerWaiting_ && incomingBytes_ < limits_.receiveQueueBytes) {
        readerWaiting_ = false;
        wakeReader = true;
      }
    } else {
      // end_ is set together with ended_ in finish, so it holds a value here.
      out = std::unexpected(*end_);
    }
  }
  watched->forget(hook);
  if (wakeReader) asio::post(executor_, [self] { self->readerWake_.cancel(); });
  return out;
}

status webSocket::impl::send(webSocketMessage message) {
  const std::size_t size = message.bytes.size();
  bool wake = false;
  {
    mutexLock lock(mu_);
    if (ended_ || closeAsk_) return fail("WebSocket is closed");
    // Example: with sendQueueBytes 4 MiB and 3 MiB queued, 2 MiB fails (3 > 4-2) and 1 MiB fits;
    // an empty queue takes any size. The size test keeps the subtraction from wrapping.
    if (outgoingBytes_ > 0 && (size > limits_.sendQueueBytes || outgoingBytes_ > limits_.sendQueueBytes - size)) {
      return fail("WebSocket send queue is full");
    }
    outgoingBytes_ += size;
    outgoing_.push_back(std::move(message));
    wake = std::exchange(writerWaiting_, false);
  }
  if (wake) asio::post(executor_, [self = shared_from_this()] { self->writerWake_.cancel(); });
  return {};
}

void webSocket::impl::close(std::uint16_t code, std::string_view reason) {
  {
    mutexLock lock(mu_);
    if (ended_ || closeAsk_) return;
    // Example: close(1006) sends 1000. at starts the closing deadline the watcher enforces.
    closeAsk_ = closeAsk{sendableCode(code) ? code : wsCode::normal, cutReason(reason), false, clock::now()};
  }
  wakeFromOutside();
}

std::size_t webSocket::impl::bufferedBytes() const {
  mutexLock lock(mu_);
  // This includes a message the writer is still writing.
  return outgoingBytes_;
}

std::optional<std::uint16_t> webSocket::impl::closeCode() const {
  mutexLock lock(mu_);
  // Empty until finish has run.
  return code_;
}

}  // namespace oxae
