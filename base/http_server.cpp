#include "base/http_server.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <set>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/redirect_error.hpp>

#if defined(__linux__)
#include <pthread.h>
#endif

#include "base/asio.h"
#include "base/io_pool.h"
#include "base/thread_safety.h"
#include "base/websocket_server.h"

namespace oxae {
namespace {
using tcp = asio::ip::tcp;
using clock = std::chrono::steady_clock;

const char* reasonText(unsigned status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return reason.empty() ? "Unknown" : reason.data();
}

http::response<http::string_body> plainReply(unsigned status, int version, const headerList& extra) {
  http::response<http::string_body> res{static_cast<http::status>(status), version};
  for (const auto& [name, value] : extra) res.insert(name, value);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::to_string(status) + " " + reasonText(status);
  res.prepare_payload();
  res.keep_alive(false);
  return res;
}

routeReply plainRoute(int status, const headerList& extra) {
  return routeReply{status, "text/plain; charset=utf-8", std::to_string(status) + " " + reasonText(static_cast<unsigned>(status)),
                    extra, {}};
}

httpRequest requestHead(const http::request<http::string_body>& req) {
  httpRequest request;
  request.method = std::string(req.method_string());
  request.target = std::string(req.target());
  request.path = request.target.substr(0, request.target.find('?'));
  for (const auto& field : req) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return request;
}

// A handler's upgrade function; a socket it leaves open is closed.
void runUpgrade(const std::function<void(std::shared_ptr<webSocket>)>& run, const std::shared_ptr<webSocket::impl>& socket) {
  std::uint16_t code = wsCode::normal;
  try {
    run(std::make_shared<webSocket>(socket));
  } catch (...) {
    code = wsCode::internalError;
  }
  socket->close(code, {});
}

// Handlers run on threads of their own, so no number of slow ones can hold up another: a
// task goes to an idle worker or, when none is idle, to a new one. A worker idle for a while
// ends; stop joins every worker, busy ones after their task.
class elasticWorkers {
 public:
  using task = std::function<void()>;

  explicit elasticWorkers(std::chrono::milliseconds idleLimit) : idleLimit_(idleLimit) {}
  elasticWorkers(const elasticWorkers&) = delete;
  elasticWorkers& operator=(const elasticWorkers&) = delete;
  ~elasticWorkers() { stop(); }

  // False, with the task not run, once stopping or when no thread can be started.
  bool post(task work) {
    std::list<worker> ended;
    bool taken = true;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return false;
      for (auto it = workers_.begin(); it != workers_.end();) {
        auto next = std::next(it);
        if (it->finished) ended.splice(ended.end(), workers_, it);
        it = next;
      }
      if (!idle_.empty()) {
        worker* chosen = idle_.back();
        idle_.pop_back();
        chosen->work = std::move(work);
        chosen->wake.notify_one();
      } else {
        worker& fresh = workers_.emplace_back();
        fresh.work = std::move(work);
        try {
          fresh.thread = std::thread([this, &fresh] { run(fresh); });
        } catch (const std::system_error&) {
          workers_.pop_back();
          taken = false;
        }
      }
    }
    for (auto& done : ended) done.thread.join();
    return taken;
  }

  void stop() {
    std::list<worker> all;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (worker* waiting : idle_) waiting->wake.notify_one();
      all.splice(all.end(), workers_);
    }
    for (auto& each : all) each.thread.join();
  }

 private:
  struct worker {
    task work;
    std::condition_variable wake;
    bool finished = false;
    std::thread thread;
  };

  void run(worker& self) {
#if defined(__linux__)
    (void)pthread_setname_np(pthread_self(), "http-worker");
#endif
    std::unique_lock lock(mu_);
    for (;;) {
      if (self.work) {
        task work = std::move(self.work);
        self.work = nullptr;
        lock.unlock();
        work();
        work = nullptr;  // what the task holds is released outside the lock
        lock.lock();
      }
      if (stopping_) break;
      idle_.push_back(&self);
      self.wake.wait_for(lock, idleLimit_, [&] { return self.work || stopping_; });
      // A worker given a task was taken off the idle list by post.
      if (self.work) continue;
      std::erase(idle_, &self);
      break;
    }
    self.finished = true;
  }

  const std::chrono::milliseconds idleLimit_;
  std::mutex mu_;
  std::list<worker> workers_;  // a list: workers keep their address while others come and go
  std::vector<worker*> idle_;
  bool stopping_ = false;
};

// A handler that throws answers 500 instead of ending the process.
routeReply callHandler(const httpServer::handler& h, const httpRequest& request, const headerList& ownHeaders) {
  try {
    return h(request);
  } catch (...) {
    return plainRoute(500, ownHeaders);
  }
}

// A handler accepted this WebSocket upgrade: the request and the reply go on to the handshake.
struct upgradeAsk {
  http::request<http::string_body> request;
  routeReply reply;
};

}  // namespace

struct httpServer::impl {
  // The process's network pool runs the server; one strand keeps its coroutines and close
  // in order, so none of them needs a lock for the sockets.
  asio::strand<asio::io_context::executor_type> strand{asio::make_strand(ioPool::shared().context())};
  tcp::acceptor acceptor{strand};
  httpLimits limits;
  // Workers stay a while after a request, so the page's polls seldom start a thread.
  elasticWorkers workers{std::chrono::seconds(15)};
  mutex mu;
  conditionVariable idle;
  std::set<std::shared_ptr<beast::tcp_stream>> streams GUARDED_BY(mu);
  std::set<std::shared_ptr<webSocket::impl>> sockets GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
  bool listening GUARDED_BY(mu) = false;
  // serve is still on its way out; the server may not go before it is.
  bool serving GUARDED_BY(mu) = false;
  std::optional<error> failure GUARDED_BY(mu);
  // The accept loop, connections, handler calls and close steps not finished yet; nothing
  // of the server may go while one is out.
  int running GUARDED_BY(mu) = 0;

  ~impl() { workers.stop(); }

  void hold() {
    mutexLock lock(mu);
    ++running;
  }
  void release() {
    // Notified under the lock: once the waiter sees nothing running it may destroy the
    // server, condition variable included, so the notify must be over by then.
    mutexLock lock(mu);
    --running;
    idle.notify_all();
  }
  void waitIdle() {
    mutexLock lock(mu);
    while (running > 0) idle.wait(lock);
  }
  // Also until serve has returned: its last steps still read the server.
  void waitGone() {
    mutexLock lock(mu);
    while (running > 0 || serving) idle.wait(lock);
  }
  auto released() {
    return [this](std::exception_ptr) { release(); };
  }

  // Runs the handler on a worker; the coroutine resumes on the server's thread with the reply.
  // The work guard keeps serve running until the reply is back, so the request outlives the call.
  // Without a worker (no thread could be started) the request is answered 503.
  template <class Token>
  auto handle(const handler& h, const httpRequest& request, Token&& token) {
    return asio::async_initiate<Token, void(routeReply)>(
        [this, &h, &request](auto completion) {
          struct pending {
            decltype(completion) resume;
            impl* server;
            void finish(routeReply reply) {
              auto executor = asio::get_associated_executor(resume, server->strand);
              asio::post(executor, [resume = std::move(resume), reply = std::move(reply)]() mutable {
                std::move(resume)(std::move(reply));
              });
              server->release();
            }
          };
          hold();
          auto call = std::make_shared<pending>(pending{std::move(completion), this});
          const headerList& own = limits.ownAnswerHeaders;
          if (!workers.post([call, &h, &request, &own] { call->finish(callHandler(h, request, own)); })) {
            call->finish(plainRoute(503, own));
          }
        },
        token);
  }

  // Reads the next piece of a body source on a worker (a file may be slow to read, and the
  // strand serves every connection); the coroutine resumes on the server's thread.
  template <class Token>
  auto readSource(std::shared_ptr<bodySource> source, std::shared_ptr<std::vector<char>> piece, std::size_t want,
                  Token&& token) {
    return asio::async_initiate<Token, void(result<std::size_t>)>(
        [this, source = std::move(source), piece = std::move(piece), want](auto completion) mutable {
          struct pending {
            decltype(completion) resume;
            impl* server;
            void finish(result<std::size_t> got) {
              auto executor = asio::get_associated_executor(resume, server->strand);
              asio::post(executor, [resume = std::move(resume), got = std::move(got)]() mutable {
                std::move(resume)(std::move(got));
              });
              server->release();
            }
          };
          hold();
          auto call = std::make_shared<pending>(pending{std::move(completion), this});
          if (!workers.post([call, source, piece, want] {
                result<std::size_t> got = fail("body source failed");
                try {
                  got = source->read(std::span<char>(piece->data(), want));
                } catch (...) {
                }
                call->finish(std::move(got));
              })) {
            call->finish(fail("no worker for the body source"));
          }
        },
        token);
  }

  bool track(const std::shared_ptr<beast::tcp_stream>& stream) {
    mutexLock lock(mu);
    if (closed) return false;
    streams.insert(stream);
    return true;
  }

  void untrack(const std::shared_ptr<beast::tcp_stream>& stream) {
    mutexLock lock(mu);
    streams.erase(stream);
  }

  bool track(const std::shared_ptr<webSocket::impl>& socket) {
    mutexLock lock(mu);
    if (closed) return false;
    sockets.insert(socket);
    return true;
  }

  void untrack(const std::shared_ptr<webSocket::impl>& socket) {
    mutexLock lock(mu);
    sockets.erase(socket);
  }

  // Starts a coroutine on the strand that serve waits for.
  void spawn(asio::awaitable<void> work) {
    hold();
    asio::co_spawn(strand, std::move(work), released());
  }

  asio::awaitable<void> acceptLoop(handler h) {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        {
          mutexLock lock(mu);
          if (closed) co_return;
        }
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::connection_aborted) {
          asio::steady_timer pause(strand, std::chrono::milliseconds(100));
          co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          continue;
        }
        mutexLock lock(mu);
        failure = error("accept: " + ec.message());
        co_return;
      }
      hold();
      asio::co_spawn(strand, connection(std::move(socket), h), released());
    }
  }

  asio::awaitable<void> connection(tcp::socket socket, handler h) {
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    if (!track(stream)) co_return;
    bool unreadBody = false;
    auto upgrade = co_await exchange(*stream, h, unreadBody);
    if (upgrade) {
      co_await webSocketLife(stream, std::move(*upgrade));
      co_return;
    }
    if (unreadBody) co_await drain(*stream);
    boost::system::error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream->socket().close(ignored);
    untrack(stream);
  }

  // A client still sending a refused body would meet a reset when we close, which may cost
  // it our answer; so what it sends is read and dropped for a short while first.
  static asio::awaitable<void> drain(beast::tcp_stream& stream) {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(std::chrono::seconds(2));
    std::string sink(16384, '\0');
    std::size_t total = 0;
    while (!ec && total < 16 * 1024 * 1024) {
      total += co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  asio::awaitable<void> webSocketLife(std::shared_ptr<beast::tcp_stream> stream, upgradeAsk ask) {
    // The TCP connection moves into the socket in the same step that hands its tracking
    // over, so close never meets the emptied stream.
    auto socket = std::make_shared<webSocket::impl>(std::move(*stream), ask.reply.upgradeLimits,
                                                    [this](asio::awaitable<void> work) { spawn(std::move(work)); });
    untrack(stream);
    // A server closing meanwhile takes no new socket; the connection just ends.
    bool accepted = false;
    if (track(socket)) accepted = co_await webSocket::impl::accept(socket, ask.request, ask.reply.headers);
    if (ask.reply.afterWrite && !workers.post(ask.reply.afterWrite)) ask.reply.afterWrite();
    if (accepted) {
      hold();
      auto run = std::move(ask.reply.upgrade);
      if (!workers.post([this, socket, run] {
            runUpgrade(run, socket);
            release();
          })) {
        socket->close(wsCode::internalError, {});
        release();
      }
      co_await webSocket::impl::run(socket);
    }
    untrack(socket);
  }

  // Writes one answer the server makes itself; the connection ends after it.
  asio::awaitable<void> refuse(beast::tcp_stream& stream, unsigned status, int version, const headerList& extra = {}) {
    headerList headers = limits.ownAnswerHeaders;
    headers.insert(headers.end(), extra.begin(), extra.end());
    auto res = plainReply(status, version, headers);
    boost::system::error_code ec;
    stream.expires_after(limits.write);
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  }

  // Writes a reply with its body (a source's a piece at a time; none for HEAD) and hands
  // its afterWrite to a worker. False when the connection failed or a source ended early.
  asio::awaitable<bool> writeReply(beast::tcp_stream& stream, routeReply& reply, int version, bool head, bool keepAlive) {
    boost::system::error_code ec;
    bool whole = true;
    if (reply.source) {
      http::response<http::empty_body> res{static_cast<http::status>(reply.status), version};
      if (!reply.contentType.empty()) res.set(http::field::content_type, reply.contentType);
      for (const auto& [name, value] : reply.headers) res.insert(name, value);
      res.content_length(reply.source->size());
      res.keep_alive(keepAlive);
      http::response_serializer<http::empty_body> serializer{res};
      stream.expires_after(limits.write);
      co_await http::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec && !head) whole = co_await sendSource(stream, reply.source);
    } else {
      http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
      if (!reply.contentType.empty()) res.set(http::field::content_type, reply.contentType);
      for (const auto& [name, value] : reply.headers) res.insert(name, value);
      res.content_length(reply.body.size());
      if (!head) res.body() = std::move(reply.body);
      res.keep_alive(keepAlive);
      stream.expires_after(limits.write);
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (reply.afterWrite && !workers.post(reply.afterWrite)) reply.afterWrite();
    co_return !ec && whole;
  }

  // Sends a source's bytes after its head, one piece in memory at a time.
  asio::awaitable<bool> sendSource(beast::tcp_stream& stream, std::shared_ptr<bodySource> source) {
    auto piece = std::make_shared<std::vector<char>>(std::max<std::size_t>(limits.sourceChunkBytes, 1));
    std::uint64_t left = source->size();
    while (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece->size(), left));
      result<std::size_t> got = co_await readSource(source, piece, want, asio::use_awaitable);
      if (!got || *got == 0 || *got > want) co_return false;
      boost::system::error_code ec;
      stream.expires_after(limits.write);
      co_await asio::async_write(stream, asio::buffer(piece->data(), *got), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
      left -= *got;
    }
    co_return true;
  }

  // Answers requests until the connection ends or a handler accepts a WebSocket upgrade,
  // which it returns. unreadBody: the last request's body was refused and left unread.
  asio::awaitable<std::optional<upgradeAsk>> exchange(beast::tcp_stream& stream, handler& h, bool& unreadBody) {
    beast::flat_buffer buffer;
    bool first = true;
    for (;;) {
      boost::system::error_code ec;
      if (!first && buffer.size() == 0) {
        // Between requests the connection may stay idle only so long.
        stream.expires_after(limits.idle);
        std::size_t n = co_await stream.async_read_some(buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::nullopt;
        buffer.commit(n);
      }
      first = false;
      auto started = clock::now();
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(limits.headerBytes));
      // With a hook the limit is known only once the head is. (Beast 1.74 takes "none" for a
      // limit of zero when it checks a declared length, so no limit is the largest one.)
      if (limits.bodyLimitFor || limits.answerFromHead) {
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      } else {
        parser.body_limit(limits.bodyBytes);
      }
      stream.expires_after(limits.headerRead);
      co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::header_limit) {
        co_await refuse(stream, 431, 11);
        co_return std::nullopt;
      }
      if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::operation_aborted || ec == asio::error::connection_reset || ec == asio::error::bad_descriptor) {
        co_return std::nullopt;
      }
      // A declared length over the limit is known from the header alone: the handler
      // hears of it, the body is never read, and the connection ends after the reply.
      bool tooLarge = ec == http::error::body_limit;
      if (ec && !tooLarge) {
        co_await refuse(stream, 400, 11);
        co_return std::nullopt;
      }
      const int version = parser.get().version();
      httpRequest request = requestHead(parser.get());
      const bool head = request.method == "HEAD";

      if (limits.answerFromHead) {
        std::optional<routeReply> early;
        try {
          early = limits.answerFromHead(request);
        } catch (...) {
          early = plainRoute(500, limits.ownAnswerHeaders);
        }
        if (early) {
          // The answer does not wait for a body: what the request still carries stays unread.
          const bool bodyPending = !parser.is_done();
          const bool keepAlive = parser.get().keep_alive() && !bodyPending && !tooLarge;
          early->upgrade = nullptr;
          const bool written = co_await writeReply(stream, *early, version, head, keepAlive);
          if (!written || !keepAlive) {
            unreadBody = bodyPending;
            co_return std::nullopt;
          }
          stream.expires_never();
          continue;
        }
      }
      if (limits.bodyLimitFor) {
        std::optional<std::size_t> limit;
        try {
          limit = limits.bodyLimitFor(request);
        } catch (...) {
        }
        if (!limit) {
          co_await refuse(stream, 500, version);
          unreadBody = !parser.is_done();
          co_return std::nullopt;
        }
        if (auto declared = parser.content_length(); declared && *declared > *limit) {
          co_await refuse(stream, 413, version);
          unreadBody = true;
          co_return std::nullopt;
        }
        parser.body_limit(*limit);
      } else if (limits.answerFromHead && !tooLarge) {
        parser.body_limit(limits.bodyBytes);
        if (auto declared = parser.content_length(); declared && *declared > limits.bodyBytes) tooLarge = true;
      }
      if (!tooLarge && !parser.is_done()) {
        stream.expires_at(started + limits.requestRead);
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == http::error::body_limit && limits.bodyLimitFor) {
          co_await refuse(stream, 413, version);
          unreadBody = true;
          co_return std::nullopt;
        }
        if (ec == http::error::body_limit) {
          tooLarge = true;
        } else if (ec) {
          co_return std::nullopt;
        }
      }
      request.body = std::move(parser.get().body());
      request.bodyTooLarge = tooLarge;
      const unsigned upgradeRefusal = webSocketRefusal(parser.get());
      request.webSocketUpgrade = upgradeRefusal == 0;
      const bool keepAlive = parser.get().keep_alive() && !tooLarge;

      routeReply reply = co_await handle(h, request, asio::use_awaitable);

      if (reply.upgrade) {
        if (upgradeRefusal == 0 && !tooLarge) {
          stream.expires_never();
          co_return upgradeAsk{parser.release(), std::move(reply)};
        }
        const unsigned status = upgradeRefusal == 0 ? 400 : upgradeRefusal;
        headerList extra;
        if (status == 426) extra = {{"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}};
        co_await refuse(stream, status, version, extra);
        unreadBody = tooLarge;
        if (reply.afterWrite && !workers.post(reply.afterWrite)) reply.afterWrite();
        co_return std::nullopt;
      }

      const bool written = co_await writeReply(stream, reply, version, head, keepAlive);
      if (!written) co_return std::nullopt;
      if (!keepAlive) {
        unreadBody = tooLarge;
        co_return std::nullopt;
      }
      stream.expires_never();
    }
  }
};

httpServer::httpServer(std::unique_ptr<impl> p) : impl_(std::move(p)) {}
httpServer::~httpServer() {
  close();
  // The pool outlives the server: what it still runs for us must end first, and so must
  // a serve still on its way out.
  if (impl_) impl_->waitGone();
}

result<std::unique_ptr<httpServer>> httpServer::listen(const std::string& address, std::uint16_t port, httpLimits limits) {
  auto server = bind(address, port, std::move(limits));
  if (!server) return server;
  if (auto listening = (*server)->startListening(); !listening) return std::unexpected(listening.error());
  return server;
}

result<std::unique_ptr<httpServer>> httpServer::bind(const std::string& address, std::uint16_t port, httpLimits limits) {
  auto state = std::make_unique<impl>();
  state->limits = std::move(limits);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address_v4(address, ec);
  if (ec) return fail("listen: invalid address " + address);
  tcp::endpoint endpoint(ip, port);
  state->acceptor.open(endpoint.protocol(), ec);
#ifdef _WIN32
  // SO_REUSEADDR on Windows lets another program bind the same port beside us; exclusive
  // use makes a taken port fail here, as the "port in use" check expects.
  using exclusiveAddressUse = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  if (!ec) state->acceptor.set_option(exclusiveAddressUse(true), ec);
#else
  if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (ec) return fail("listen tcp " + address + ":" + std::to_string(port) + ": " + ec.message());
  return std::unique_ptr<httpServer>(new httpServer(std::move(state)));
}

status httpServer::startListening() {
  mutexLock lock(impl_->mu);
  if (impl_->listening) return {};
  if (impl_->closed) return fail("listen: the server is closed");
  boost::system::error_code ec;
  impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    auto local = impl_->acceptor.local_endpoint(ignored);
    return fail("listen tcp " + local.address().to_string() + ":" + std::to_string(local.port()) + ": " + ec.message());
  }
  impl_->listening = true;
  return {};
}

std::uint16_t httpServer::port() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

std::optional<error> httpServer::serve(handler h) {
  if (auto listening = startListening(); !listening) {
    mutexLock lock(impl_->mu);
    if (impl_->closed) return std::nullopt;
    return listening.error();
  }
  {
    mutexLock lock(impl_->mu);
    if (impl_->closed) return std::nullopt;
    ++impl_->running;
    impl_->serving = true;
  }
  asio::co_spawn(impl_->strand, impl_->acceptLoop(std::move(h)), impl_->released());
  impl_->waitIdle();
  mutexLock lock(impl_->mu);
  std::optional<error> ended = impl_->closed ? std::nullopt : impl_->failure;
  // Notified under the lock, like release: the destructor may go as soon as it sees this.
  impl_->serving = false;
  impl_->idle.notify_all();
  return ended;
}

void httpServer::close() {
  if (!impl_) return;
  {
    mutexLock lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    ++impl_->running;
  }
  asio::post(impl_->strand, [state = impl_.get()] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
    std::set<std::shared_ptr<beast::tcp_stream>> open;
    std::set<std::shared_ptr<webSocket::impl>> sockets;
    {
      mutexLock lock(state->mu);
      open = state->streams;
      sockets = state->sockets;
    }
    for (const auto& stream : open) stream->socket().close(ignored);
    for (const auto& socket : sockets) socket->shutdown();
    state->release();
  });
}

}  // namespace oxae
