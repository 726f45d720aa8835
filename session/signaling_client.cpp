#include "session/signaling_client.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <charconv>
#include <deque>
#include <optional>

#include "base/asio.h"
#include "base/task.h"
#include "base/tls_trust.h"
#include "base/url.h"

namespace oxae {
namespace {

namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using poolStrand = asio::strand<asio::io_context::executor_type>;

// A closing handshake the peer started must not hold a read for long.
constexpr auto closingLimit = std::chrono::seconds(2);
// Lookups that were given up on and have not ended yet; past this, a dial fails at
// once instead of starting one more task behind a resolver that does not answer.
constexpr std::size_t lookupLimit = 16;

poolStrand newStrand() { return asio::make_strand(ioPool::shared().context()); }

// One lookup's answer; ready is raised once it is there.
struct pendingLookup {
  mutex mu;
  std::optional<result<std::vector<std::string>>> answer GUARDED_BY(mu);
  std::shared_ptr<awaitableEvent> ready = awaitableEvent::make();
};

// Name lookups run as tasks of their own: getaddrinfo cannot be interrupted, and a
// pool thread must never wait for it. A dial that gives up leaves its lookup to end by
// itself; the group joins it once it has, when a later lookup starts or at exit.
class lookupTasks {
 public:
  static lookupTasks& shared() {
    // Joined at exit; a lookup still hanging then is waited for up to the stop bound.
    static lookupTasks tasks;
    return tasks;
  }

  result<std::shared_ptr<pendingLookup>> start(hostLookup lookup, std::string host, std::string port) {
    mutexLock lock(mu_);
    if (group_.running() >= lookupLimit) return fail("too many name lookups still pending");
    auto pending = std::make_shared<pendingLookup>();
    group_.start("name lookup", [pending, lookup = std::move(lookup), host = std::move(host),
                                 port = std::move(port)](const contextPtr&) {
      auto answer = lookup(host, port);
      {
        mutexLock held(pending->mu);
        pending->answer = std::move(answer);
      }
      pending->ready->raise();
    });
    return pending;
  }

 private:
  mutex mu_;  // makes the count and the start one step
  taskGroup group_;
};

// The addresses to connect to: an IP literal as it is, a name through lookup, waited
// for until the deadline or the end of ctx.
asio::awaitable<result<std::vector<tcp::endpoint>>> endpointsOf(contextPtr ctx, std::string host, std::string port,
                                                                std::chrono::steady_clock::time_point deadline,
                                                                hostLookup lookup) {
  unsigned number = 0;
  auto [end, problem] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (problem != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535) {
    co_return fail("invalid port " + port);
  }
  const auto portNumber = static_cast<unsigned short>(number);
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, portNumber)};

  auto started = lookupTasks::shared().start(lookup ? std::move(lookup) : hostLookup(systemLookup), host, port);
  if (!started) co_return std::unexpected(started.error());
  std::shared_ptr<pendingLookup> pending = *started;
  auto wake = ctx->onCancel([ready = pending->ready] { ready->raise(); });
  (void)co_await pending->ready->waitUntil(deadline);
  ctx->forget(wake);
  std::optional<result<std::vector<std::string>>> answer;
  {
    mutexLock lock(pending->mu);
    answer = pending->answer;
  }
  if (ctx->done()) co_return fail("name lookup cancelled");
  if (!answer) co_return fail("name lookup of " + host + " timed out");
  if (!*answer) co_return fail("name lookup of " + host + " failed: " + answer->error().text);

  std::vector<tcp::endpoint> endpoints;
  for (const auto& text : **answer) {
    auto address = asio::ip::make_address(text, ec);
    if (!ec) endpoints.emplace_back(address, portNumber);
  }
  if (endpoints.empty()) co_return fail("name lookup of " + host + " found no address");
  co_return endpoints;
}

// Every operation on the stream runs on the socket's strand of the shared pool; the
// public calls hand work to it. Handlers hold the socket, so it outlives them.
class beastSocket final : public signalingSocket, public std::enable_shared_from_this<beastSocket> {
 public:
  explicit beastSocket(ssl::context tls) : tls_(std::move(tls)), ws_(strand_, tls_) {}

  // The handshake limit runs from the start of the lookup to the end of the upgrade,
  // so the deadline comes from the dial.
  asio::awaitable<status> open(contextPtr ctx, clock::time_point deadline, std::string host,
                               std::vector<tcp::endpoint> endpoints, std::string hostHeader, std::string path,
                               std::size_t readLimit) {
    auto stop = ctx->onCancel([weak = weak_from_this()] {
      if (auto socket = weak.lock()) socket->close();
    });
    beast::error_code ec = co_await asio::co_spawn(
        strand_,
        openOnStrand(shared_from_this(), deadline, std::move(host), std::move(endpoints), std::move(hostHeader),
                     std::move(path), readLimit),
        asio::use_awaitable);
    ctx->forget(stop);
    if (!ec && (ctx->done() || closed_)) ec = asio::error::operation_aborted;
    if (ec) co_return fail(ec.message());
    co_return status{};
  }

  asio::awaitable<readResult> asyncRead() override {
    co_return co_await asio::co_spawn(strand_, readOnStrand(shared_from_this()), asio::use_awaitable);
  }

  void setReadDeadline(clock::time_point deadline) override { readDeadline_ = deadline; }

  asio::awaitable<status> asyncWrite(std::string text, clock::time_point deadline) override {
    auto ec = co_await asio::co_spawn(strand_, writeOnStrand(shared_from_this(), std::move(text), deadline),
                                      asio::use_awaitable);
    if (ec) co_return fail("signaling write failed: " + ec.message());
    co_return status{};
  }

  void close() override {
    asio::post(strand_, [self = shared_from_this()] { self->closeNow(); });
  }

 private:
  static asio::awaitable<beast::error_code> openOnStrand(std::shared_ptr<beastSocket> self,
                                                         clock::time_point deadline, std::string host,
                                                         std::vector<tcp::endpoint> endpoints, std::string hostHeader,
                                                         std::string path, std::size_t readLimit) {
    self->dialing_ = true;
    self->dialTimer_.expires_at(deadline);
    self->dialTimer_.async_wait([self](beast::error_code ec) {
      if (!ec && self->dialing_) self->closeNow();
    });
    beast::error_code ec = co_await self->handshake(host, endpoints, hostHeader, path, readLimit);
    self->dialing_ = false;
    self->dialTimer_.cancel();
    co_return ec;
  }

  asio::awaitable<beast::error_code> handshake(const std::string& host, const std::vector<tcp::endpoint>& endpoints,
                                               const std::string& hostHeader, const std::string& path,
                                               std::size_t readLimit) {
    beast::error_code ec;
    auto step = asio::redirect_error(asio::use_awaitable, ec);
    if (closed_) co_return asio::error::operation_aborted;
    co_await beast::get_lowest_layer(ws_).async_connect(endpoints, step);
    if (ec) co_return ec;
    if (closed_) co_return asio::error::operation_aborted;

    // Without the name check the handshake would accept any trusted certificate.
    if (!checkPeerName(ws_.next_layer().native_handle(), host)) co_return asio::error::invalid_argument;
    ws_.next_layer().set_verify_mode(ssl::verify_peer);
    co_await ws_.next_layer().async_handshake(ssl::stream_base::client, step);
    if (ec) co_return ec;

    // No subprotocols, no compression, no extra headers.
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.erase(beast::http::field::user_agent);
    }));
    ws_.set_option(websocket::stream_base::timeout{closingLimit, websocket::stream_base::none(), false});
    ws_.read_message_max(readLimit);
    co_await ws_.async_handshake(hostHeader, path, step);
    co_return ec;
  }

  static asio::awaitable<readResult> readOnStrand(std::shared_ptr<beastSocket> self) {
    auto& socket = *self;
    // The timer may fire just as the read ends; the generation tells it the read is over.
    const std::uint64_t generation = ++socket.readGeneration_;
    socket.timedOut_ = false;
    socket.readTimer_.expires_at(socket.readDeadline_.load());
    socket.readTimer_.async_wait([self, generation](beast::error_code ec) {
      if (ec || self->readGeneration_ != generation) return;
      self->timedOut_ = true;
      self->closeNow();
    });
    socket.buffer_.clear();
    beast::error_code ec;
    co_await socket.ws_.async_read(socket.buffer_, asio::redirect_error(asio::use_awaitable, ec));
    ++socket.readGeneration_;
    socket.readTimer_.cancel();
    if (!ec) {
      if (!socket.ws_.got_text()) co_return std::unexpected(readFailure{readFailure::other, 0, "binary message"});
      co_return beast::buffers_to_string(socket.buffer_.data());
    }
    if (socket.timedOut_) co_return std::unexpected(readFailure{readFailure::timeout, 0, "read deadline passed"});
    if (ec == websocket::error::closed) {
      co_return std::unexpected(readFailure{readFailure::closed, socket.ws_.reason().code, ec.message()});
    }
    co_return std::unexpected(readFailure{readFailure::other, 0, ec.message()});
  }

  // One write on the stream at a time; the others wait for their turn in call order.
  static asio::awaitable<beast::error_code> writeOnStrand(std::shared_ptr<beastSocket> self, std::string text,
                                                          clock::time_point deadline) {
    auto& socket = *self;
    if (socket.writing_) {
      auto turn = std::make_shared<asio::steady_timer>(socket.strand_, clock::time_point::max());
      socket.waiting_.push_back(turn);
      beast::error_code woken;
      co_await turn->async_wait(asio::redirect_error(asio::use_awaitable, woken));
      // The finishing writer handed its turn over: writing_ is still set for us.
    } else {
      socket.writing_ = true;
    }
    const std::uint64_t generation = ++socket.writeGeneration_;
    socket.writeTimer_.expires_at(deadline);
    socket.writeTimer_.async_wait([self, generation](beast::error_code ec) {
      if (!ec && self->writeGeneration_ == generation) self->closeNow();
    });
    socket.ws_.text(true);
    beast::error_code ec;
    co_await socket.ws_.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    ++socket.writeGeneration_;
    socket.writeTimer_.cancel();
    if (socket.waiting_.empty()) {
      socket.writing_ = false;
    } else {
      socket.waiting_.front()->cancel();
      socket.waiting_.pop_front();
    }
    co_return ec;
  }

  void closeNow() {
    closed_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
    dialTimer_.cancel();
    readTimer_.cancel();
    writeTimer_.cancel();
  }

  poolStrand strand_ = newStrand();
  ssl::context tls_;
  // Everything from here to the atomics is used on strand_ only.
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
  asio::steady_timer dialTimer_{strand_};
  asio::steady_timer readTimer_{strand_};
  asio::steady_timer writeTimer_{strand_};
  beast::flat_buffer buffer_;
  bool dialing_ = false;
  bool timedOut_ = false;
  std::uint64_t readGeneration_ = 0;
  std::uint64_t writeGeneration_ = 0;
  bool writing_ = false;
  std::deque<std::shared_ptr<asio::steady_timer>> waiting_;
  std::atomic<clock::time_point> readDeadline_{clock::time_point::max()};
  std::atomic<bool> closed_ = false;
};

struct dialSettings {
  std::chrono::milliseconds handshake;
  std::string caFile;
  hostLookup lookup;
};

asio::awaitable<result<signalingSocketPtr>> dialWebSocket(dialSettings settings, contextPtr ctx, std::string address,
                                                          std::size_t readLimit) {
  auto target = parseURL(address);
  if (!target || target->scheme != "wss" || target->hostname().empty()) co_return fail("not a wss URL: " + address);
  auto tls = clientTLSContext(settings.caFile);
  if (!tls) co_return std::unexpected(tls.error());
  const auto deadline = std::chrono::steady_clock::now() + settings.handshake;
  std::string host = target->hostname();
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string port = target->port.empty() ? "443" : target->port;
  std::string path = target->rawPath.empty() ? "/" : target->rawPath;

  auto endpoints = co_await endpointsOf(ctx, host, port, deadline, std::move(settings.lookup));
  if (!endpoints) co_return fail("signaling connection failed: " + endpoints.error().text);
  auto socket = std::make_shared<beastSocket>(std::move(*tls));
  auto opened = co_await socket->open(ctx, deadline, host, std::move(*endpoints), target->hostPort(), path, readLimit);
  if (!opened) co_return fail("signaling connection failed: " + opened.error().text);
  co_return socket;
}

}  // namespace

readResult signalingSocket::read() { return waitOnPool(asyncRead()); }

status signalingSocket::write(std::string_view text, clock::time_point deadline) {
  return waitOnPool(asyncWrite(std::string(text), deadline));
}

std::shared_ptr<awaitableEvent> awaitableEvent::make() {
  return std::shared_ptr<awaitableEvent>(new awaitableEvent(newStrand()));
}

awaitableEvent::awaitableEvent(poolStrand strand) : strand_(std::move(strand)), timer_(strand_) {}

void awaitableEvent::raise() {
  {
    mutexLock lock(mu_);
    if (raised_) return;
    raised_ = true;
  }
  asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
}

bool awaitableEvent::raised() const {
  mutexLock lock(mu_);
  return raised_;
}

asio::awaitable<bool> awaitableEvent::waitUntil(clock::time_point deadline) {
  auto waiting = [](std::shared_ptr<awaitableEvent> self, clock::time_point until) -> asio::awaitable<bool> {
    // Checked and armed in one step on the strand, where raise's cancel also runs.
    if (self->raised()) co_return true;
    self->timer_.expires_at(until);
    boost::system::error_code ignored;
    co_await self->timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_return self->raised();
  };
  co_return co_await asio::co_spawn(strand_, waiting(shared_from_this(), deadline), asio::use_awaitable);
}

asio::awaitable<bool> endsWithin(contextPtr ctx, std::chrono::steady_clock::duration duration) {
  auto ended = awaitableEvent::make();
  const auto deadline = std::chrono::steady_clock::now() + duration;
  auto hook = ctx->onCancel([ended] { ended->raise(); });
  (void)co_await ended->waitUntil(deadline);
  ctx->forget(hook);
  co_return ctx->done();
}

std::string signalingReason(const readFailure& failure) {
  switch (failure.kind) {
    case readFailure::closed:
      return "WebSocket ditutup (" + std::to_string(failure.closeCode) + ")";
    case readFailure::timeout:
      return "WebSocket tidak merespons";
    case readFailure::other:
      break;
  }
  return "Pembacaan WebSocket gagal";
}

result<std::vector<std::string>> systemLookup(const std::string& host, const std::string& port) {
  asio::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  // The blocking form calls getaddrinfo on this thread; no resolver thread is started.
  auto found = resolver.resolve(host, port, ec);
  if (ec) return fail(ec.message());
  std::vector<std::string> addresses;
  for (const auto& entry : found) addresses.push_back(entry.endpoint().address().to_string());
  return addresses;
}

signalingDialer webSocketDialer(std::chrono::milliseconds handshake, std::string caFile, hostLookup lookup) {
  dialSettings settings{handshake, std::move(caFile), std::move(lookup)};
  return [settings](contextPtr ctx, std::string url, std::size_t readLimit) {
    return dialWebSocket(settings, std::move(ctx), std::move(url), readLimit);
  };
}

}  // namespace oxae
