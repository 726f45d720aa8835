#include "session/signaling_client.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "base/asio.h"
#include "base/tls_trust.h"
#include "base/url.h"

namespace oxae {
namespace {

namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A closing handshake the peer started must not hold a read for long.
constexpr auto closingLimit = std::chrono::seconds(2);
// Lookups that were given up on and have not ended yet; past this, a dial fails at
// once instead of starting one more thread behind a resolver that does not answer.
constexpr std::size_t lookupLimit = 16;

bool isIPAddress(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// One lookup's answer, or the dial giving up on it.
struct pendingLookup {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<result<std::vector<std::string>>> answer;
  bool abandoned = false;
};

// Name lookups run on threads of their own: getaddrinfo cannot be interrupted, and
// asio's resolver would hold the socket's I/O thread, and its teardown, until it
// returned. A dial that gives up leaves its lookup to end by itself; the thread is
// joined by a later lookup once it has ended, or at exit.
class lookupThreads {
 public:
  static lookupThreads& shared() {
    static lookupThreads threads;
    return threads;
  }

  ~lookupThreads() {
    std::lock_guard lock(mu_);
    for (auto& one : threads_) one.thread.join();
  }

  result<std::shared_ptr<pendingLookup>> start(hostLookup lookup, std::string host, std::string port) {
    std::lock_guard lock(mu_);
    for (auto at = threads_.begin(); at != threads_.end();) {
      if (!at->ended->load()) {
        ++at;
        continue;
      }
      at->thread.join();
      at = threads_.erase(at);
    }
    if (threads_.size() >= lookupLimit) return fail("too many name lookups still pending");
    auto pending = std::make_shared<pendingLookup>();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([pending, ended, lookup = std::move(lookup), host = std::move(host), port = std::move(port)] {
      auto answer = lookup(host, port);
      {
        std::lock_guard lock(pending->mu);
        pending->answer = std::move(answer);
      }
      pending->cv.notify_all();
      ended->store(true);
    });
    threads_.push_back({std::move(thread), std::move(ended)});
    return pending;
  }

 private:
  struct running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex mu_;
  std::list<running> threads_;
};

// The addresses to connect to: an IP literal as it is, a name through lookup, waited
// for until the deadline or the end of ctx.
result<std::vector<tcp::endpoint>> endpointsOf(const contextPtr& ctx, const std::string& host,
                                               const std::string& port, std::chrono::steady_clock::time_point deadline,
                                               const hostLookup& lookup) {
  unsigned number = 0;
  auto [end, problem] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (problem != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535) {
    return fail("invalid port " + port);
  }
  const auto portNumber = static_cast<unsigned short>(number);
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(literal, portNumber)};

  auto started = lookupThreads::shared().start(lookup ? lookup : hostLookup(systemLookup), host, port);
  if (!started) return std::unexpected(started.error());
  std::shared_ptr<pendingLookup> pending = *started;
  auto wake = ctx->onCancel([pending] {
    {
      std::lock_guard lock(pending->mu);
      pending->abandoned = true;
    }
    pending->cv.notify_all();
  });
  std::optional<result<std::vector<std::string>>> answer;
  {
    std::unique_lock lock(pending->mu);
    pending->cv.wait_until(lock, deadline, [&] { return pending->answer || pending->abandoned; });
    if (!pending->abandoned) answer = pending->answer;
  }
  ctx->forget(wake);
  if (ctx->done()) return fail("name lookup cancelled");
  if (!answer) return fail("name lookup of " + host + " timed out");
  if (!*answer) return fail("name lookup of " + host + " failed: " + answer->error().text);

  std::vector<tcp::endpoint> endpoints;
  for (const auto& text : **answer) {
    auto address = asio::ip::make_address(text, ec);
    if (!ec) endpoints.emplace_back(address, portNumber);
  }
  if (endpoints.empty()) return fail("name lookup of " + host + " found no address");
  return endpoints;
}

// Every operation runs on the socket's own I/O thread; the public calls hand work to it
// and wait. The stream object is never touched from another thread.
class beastSocket final : public signalingSocket {
 public:
  explicit beastSocket(ssl::context tls)
      : tls_(std::move(tls)), ws_(io_, tls_), thread_([this] { io_.run(); }) {}

  ~beastSocket() override {
    asio::post(io_, [this] {
      closeNow();
      io_.stop();
    });
    thread_.join();
  }

  // The handshake limit runs from the start of the lookup to the end of the upgrade.
  status dial(const contextPtr& ctx, const url& target, std::size_t readLimit, std::chrono::milliseconds handshake,
              const hostLookup& lookup) {
    const auto deadline = std::chrono::steady_clock::now() + handshake;
    std::string host = target.hostname();
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string port = target.port.empty() ? "443" : target.port;
    std::string path = target.rawPath.empty() ? "/" : target.rawPath;
    std::string hostHeader = target.hostPort();

    auto endpoints = endpointsOf(ctx, host, port, deadline, lookup);
    if (!endpoints) return std::unexpected(endpoints.error());

    std::promise<beast::error_code> finished;
    auto outcome = finished.get_future();
    auto stop = ctx->onCancel([this] { close(); });
    asio::post(io_, [&] {
      dialTimer_.expires_at(deadline);
      dialTimer_.async_wait([this](beast::error_code ec) {
        if (!ec) closeNow();
      });
      asio::co_spawn(io_, open(host, std::move(*endpoints), hostHeader, path, readLimit),
                     [&](std::exception_ptr failure, beast::error_code ec) {
                       dialTimer_.cancel();
                       if (failure) ec = asio::error::fault;
                       finished.set_value(ec);
                     });
    });
    beast::error_code ec = outcome.get();
    ctx->forget(stop);
    if (!ec && (ctx->done() || closed_)) ec = asio::error::operation_aborted;
    if (ec) return fail(ec.message());
    return {};
  }

  std::expected<std::string, readFailure> read() override {
    std::promise<std::expected<std::string, readFailure>> finished;
    auto outcome = finished.get_future();
    asio::post(io_, [&, this] {
      timedOut_ = false;
      readTimer_.expires_at(readDeadline_.load());
      readTimer_.async_wait([this](beast::error_code ec) {
        if (ec) return;
        timedOut_ = true;
        closeNow();
      });
      buffer_.clear();
      ws_.async_read(buffer_, [&, this](beast::error_code ec, std::size_t) {
        readTimer_.cancel();
        if (!ec) {
          if (!ws_.got_text()) {
            finished.set_value(std::unexpected(readFailure{readFailure::other, 0, "binary message"}));
            return;
          }
          finished.set_value(beast::buffers_to_string(buffer_.data()));
          return;
        }
        if (timedOut_) {
          finished.set_value(std::unexpected(readFailure{readFailure::timeout, 0, "read deadline passed"}));
          return;
        }
        if (ec == websocket::error::closed) {
          finished.set_value(std::unexpected(readFailure{readFailure::closed, ws_.reason().code, ec.message()}));
          return;
        }
        finished.set_value(std::unexpected(readFailure{readFailure::other, 0, ec.message()}));
      });
    });
    return outcome.get();
  }

  void setReadDeadline(clock::time_point deadline) override { readDeadline_ = deadline; }

  status write(std::string_view text, clock::time_point deadline) override {
    std::promise<beast::error_code> finished;
    auto outcome = finished.get_future();
    auto message = std::make_shared<std::string>(text);
    asio::post(io_, [&, deadline, message] {
      writeTimer_.expires_at(deadline);
      writeTimer_.async_wait([this](beast::error_code ec) {
        if (!ec) closeNow();
      });
      ws_.text(true);
      ws_.async_write(asio::buffer(*message), [&, message](beast::error_code ec, std::size_t) {
        writeTimer_.cancel();
        finished.set_value(ec);
      });
    });
    if (auto ec = outcome.get()) return fail("signaling write failed: " + ec.message());
    return {};
  }

  void close() override {
    asio::post(io_, [this] { closeNow(); });
  }

 private:
  asio::awaitable<beast::error_code> open(std::string host, std::vector<tcp::endpoint> endpoints,
                                          std::string hostHeader, std::string path, std::size_t readLimit) {
    beast::error_code ec;
    auto step = asio::redirect_error(asio::use_awaitable, ec);
    if (closed_) co_return asio::error::operation_aborted;
    co_await beast::get_lowest_layer(ws_).async_connect(endpoints, step);
    if (ec) co_return ec;
    if (closed_) co_return asio::error::operation_aborted;

    SSL* native = ws_.next_layer().native_handle();
    if (isIPAddress(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), host.c_str());
    } else {
      SSL_set_tlsext_host_name(native, host.c_str());
      X509_VERIFY_PARAM_set1_host(SSL_get0_param(native), host.c_str(), 0);
    }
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

  void closeNow() {
    closed_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
    dialTimer_.cancel();
    readTimer_.cancel();
    writeTimer_.cancel();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  ssl::context tls_;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
  asio::steady_timer dialTimer_{io_};
  asio::steady_timer readTimer_{io_};
  asio::steady_timer writeTimer_{io_};
  beast::flat_buffer buffer_;
  std::atomic<clock::time_point> readDeadline_{clock::time_point::max()};
  std::atomic<bool> closed_ = false;
  bool timedOut_ = false;
  std::thread thread_;
};

}  // namespace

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
  return [handshake, caFile, lookup](const contextPtr& ctx, const std::string& address,
                                     std::size_t readLimit) -> result<signalingSocketPtr> {
    auto target = parseURL(address);
    if (!target || target->scheme != "wss" || target->hostname().empty()) return fail("not a wss URL: " + address);
    auto tls = clientTLSContext(caFile);
    if (!tls) return std::unexpected(tls.error());
    auto socket = std::make_shared<beastSocket>(std::move(*tls));
    if (auto dialed = socket->dial(ctx, *target, readLimit, handshake, lookup); !dialed) {
      return fail("signaling connection failed: " + dialed.error().text);
    }
    return socket;
  };
}

}  // namespace oxae
