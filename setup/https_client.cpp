#include "setup/https_client.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <charconv>
#include <exception>
#include <limits>
#include <optional>
#include <vector>

#include "base/asio.h"
#include "base/io_pool.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/thread_safety.h"
#include "base/tls_trust.h"
#include "base/url.h"

namespace oxae {

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using clock = std::chrono::steady_clock;
using sendResult = std::expected<httpsResponse, httpsFailure>;

struct httpsClient::trust {
  std::optional<ssl::context> tls;
  std::string problem;
};

namespace {

// Lookups that were given up on and have not ended yet; past this, a request fails at
// once instead of starting one more task behind a resolver that does not answer.
constexpr std::size_t lookupLimit = 16;
// Cloudflare's answers carry long security headers; Beast's default of 8 KiB is tight.
constexpr std::uint32_t headerLimit = 64 * 1024;
constexpr std::size_t chunkBytes = 16 * 1024;

std::unexpected<httpsFailure> unbuildable(std::string detail) {
  return std::unexpected(httpsFailure{httpsFailure::kind::unbuildable, std::move(detail)});
}

std::unexpected<httpsFailure> noResponse(std::string detail) {
  return std::unexpected(httpsFailure{httpsFailure::kind::noResponse, std::move(detail)});
}

// An HTTP token (RFC 9110): what a method or a header name may be made of.
bool isToken(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// A value that cannot end its header line early or smuggle another one.
bool isHeaderValue(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

struct requestTarget {
  std::string host;        // for the lookup and the certificate check, without brackets
  std::string hostHeader;  // as written, with the port when one was given
  std::string port;
  std::string path;        // path and query as sent on the request line
};

std::optional<requestTarget> parseTarget(std::string_view text) {
  auto parsed = parseURL(text);
  if (!parsed || parsed->scheme != "https" || !parsed->hasAuthority || parsed->host.empty() || parsed->hasUser) {
    return std::nullopt;
  }
  if (parsed->host.find('%') != std::string::npos) return std::nullopt;
  requestTarget out;
  out.host = parsed->hostname();
  out.hostHeader = parsed->host;
  out.port = "443";
  if (parsed->hasPort && !parsed->port.empty()) {
    unsigned number = 0;
    const auto& port = parsed->port;
    auto [end, problem] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (problem != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535) {
      return std::nullopt;
    }
    out.port = std::to_string(number);
    out.hostHeader += ":" + port;
  }
  out.path = parsed->rawPath.empty() ? "/" : parsed->rawPath;
  if (parsed->hasQuery) out.path += "?" + parsed->rawQuery;
  // The request line must stay one line of visible characters.
  bool visible = std::all_of(out.path.begin(), out.path.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte != 0x7f;
  });
  if (!visible || out.path.front() != '/') return std::nullopt;
  return out;
}

// One lookup's answer; ready is raised once it is there (or when its waiter gives up).
struct pendingLookup {
  mutex mu;
  std::optional<result<std::vector<tcp::endpoint>>> answer GUARDED_BY(mu);
  signal ready;
};

// Name lookups run as tasks of their own: getaddrinfo cannot be interrupted, and a
// request that is cancelled must not wait for it. A lookup given up on ends by itself;
// the group joins it once it has, when a later lookup starts or at exit.
class lookupTasks {
 public:
  static lookupTasks& shared() {
    static lookupTasks tasks;
    return tasks;
  }

  result<std::shared_ptr<pendingLookup>> start(std::string host, std::string port) {
    mutexLock lock(mu_);
    if (group_.running() >= lookupLimit) return fail("too many name lookups still pending");
    auto pending = std::make_shared<pendingLookup>();
    group_.start("name lookup", [pending, host = std::move(host), port = std::move(port)](const contextPtr&) {
      asio::io_context io;
      tcp::resolver resolver(io);
      boost::system::error_code ec;
      auto found = resolver.resolve(host, port, ec);
      result<std::vector<tcp::endpoint>> answer = fail("name lookup of " + host + " failed: " + ec.message());
      if (!ec) {
        std::vector<tcp::endpoint> endpoints;
        for (const auto& entry : found) endpoints.push_back(entry.endpoint());
        answer = std::move(endpoints);
      }
      {
        mutexLock held(pending->mu);
        pending->answer = std::move(answer);
      }
      pending->ready.raise();
    });
    return pending;
  }

 private:
  mutex mu_;  // makes the count and the start one step
  taskGroup group_;
};

result<std::vector<tcp::endpoint>> endpointsOf(const contextPtr& ctx, const requestTarget& where,
                                               clock::time_point deadline) {
  const auto port = static_cast<unsigned short>(std::stoul(where.port));
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(where.host, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};

  auto started = lookupTasks::shared().start(where.host, where.port);
  if (!started) return std::unexpected(started.error());
  std::shared_ptr<pendingLookup> pending = *started;
  auto wake = ctx->onCancel([pending] { pending->ready.raise(); });
  (void)pending->ready.waitUntil(deadline);
  ctx->forget(wake);
  std::optional<result<std::vector<tcp::endpoint>>> answer;
  {
    mutexLock lock(pending->mu);
    answer = pending->answer;
  }
  if (ctx->done()) return fail("name lookup cancelled");
  if (!answer) return fail("name lookup of " + where.host + " timed out");
  if (!*answer) return std::unexpected(answer->error());
  if ((*answer)->empty()) return fail("name lookup of " + where.host + " found no address");
  return **answer;
}

// One request on one connection. Every step runs on the stream's strand; abort() may be
// called from any thread and ends whatever step is in flight.
class exchange : public std::enable_shared_from_this<exchange> {
 public:
  explicit exchange(ssl::context& tls) : stream_(asio::make_strand(ioPool::shared().context()), tls) {}

  void abort() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      self->aborted_ = true;
      beast::get_lowest_layer(self->stream_).close();
    });
  }

  sendResult run(const std::string& method, const requestTarget& where, const std::vector<tcp::endpoint>& endpoints,
                 const headerList& headers, std::string_view body, std::size_t bodyCap, clock::time_point deadline) {
    // The caller waits for the exchange to end, so everything it refers to outlives it.
    auto finished = asio::co_spawn(stream_.get_executor(),
                                   steps(method, where, endpoints, headers, body, bodyCap, deadline), asio::use_future);
    try {
      return finished.get();
    } catch (const std::exception& e) {
      return noResponse(e.what());
    }
  }

 private:
  // Closes the connection however the exchange ends.
  struct closer {
    beast::tcp_stream& stream;
    ~closer() {
      boost::system::error_code ignored;
      stream.socket().close(ignored);
    }
  };

  asio::awaitable<sendResult> steps(const std::string& method, const requestTarget& where,
                                    const std::vector<tcp::endpoint>& endpoints, const headerList& headers,
                                    std::string_view body, std::size_t bodyCap, clock::time_point deadline) {
    closer closing{beast::get_lowest_layer(stream_)};
    beast::error_code ec;
    auto step = asio::redirect_error(asio::use_awaitable, ec);
    auto& lowest = beast::get_lowest_layer(stream_);
    // One expiry for every step: the limit covers the whole exchange.
    lowest.expires_at(deadline);

    for (const auto& endpoint : endpoints) {
      if (aborted_) co_return noResponse("aborted");
      boost::system::error_code ignored;
      lowest.socket().close(ignored);
      co_await lowest.async_connect(endpoint, step);
      if (!ec) break;
    }
    if (aborted_) co_return noResponse("aborted");
    if (ec) co_return noResponse("connect: " + ec.message());

    // Without the name check the handshake would accept any trusted certificate.
    if (!checkPeerName(stream_.native_handle(), where.host)) co_return noResponse("TLS: the peer's name cannot be checked");
    co_await stream_.async_handshake(ssl::stream_base::client, step);
    if (aborted_) co_return noResponse("aborted");
    if (ec) co_return noResponse("TLS: " + ec.message());

    http::request<http::span_body<const char>> request;
    request.method_string(method);
    request.target(where.path);
    request.version(11);
    request.set(http::field::host, where.hostHeader);
    request.set(http::field::user_agent, "Oxae-bridge");
    for (const auto& [name, value] : headers) request.set(name, value);
    request.body() = beast::span<const char>(body.data(), body.size());
    request.prepare_payload();
    co_await http::async_write(stream_, request, step);
    if (aborted_) co_return noResponse("aborted");
    if (ec) co_return noResponse("write: " + ec.message());

    beast::flat_buffer buffer;
    std::optional<http::response_parser<http::buffer_body>> parser;
    int status = 0;
    // Interim answers (100 Continue and the like) come before the real one.
    do {
      parser.emplace();
      parser->header_limit(headerLimit);
      // The cap below ends reading instead. (Beast 1.74 compares a length against
      // boost::none as greater, so "no limit" must be spelled as the largest one.)
      parser->body_limit(std::numeric_limits<std::uint64_t>::max());
      if (method == "HEAD") parser->skip(true);
      co_await http::async_read_header(stream_, buffer, *parser, step);
      if (aborted_) co_return noResponse("aborted");
      if (ec) co_return noResponse("read: " + ec.message());
      status = static_cast<int>(parser->get().result_int());
    } while (status >= 100 && status < 200 && status != 101);

    httpsResponse response;
    response.status = status;
    for (const auto& field : parser->get()) {
      response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    std::vector<char> chunk(chunkBytes);
    response.complete = true;
    while (!parser->is_done() && response.body.size() < bodyCap) {
      const std::size_t room = std::min(chunk.size(), bodyCap - response.body.size());
      parser->get().body().data = chunk.data();
      parser->get().body().size = room;
      co_await http::async_read(stream_, buffer, *parser, step);
      response.body.append(chunk.data(), room - parser->get().body().size);
      if (ec == http::error::need_buffer) ec = {};
      if (ec || aborted_) {
        response.complete = false;
        break;
      }
    }
    co_return response;
  }

  beast::ssl_stream<beast::tcp_stream> stream_;
  bool aborted_ = false;  // on the strand only
};

}  // namespace

httpsClient::httpsClient(options opts) : options_(std::move(opts)), trust_(std::make_unique<trust>()) {
  auto tls = clientTLSContext(options_.caFile);
  if (!tls) {
    trust_->problem = tls.error().text;
    return;
  }
  trust_->tls.emplace(std::move(*tls));
}

httpsClient::~httpsClient() = default;

sendResult httpsClient::send(const contextPtr& ctx, std::string_view method, std::string_view url,
                             const headerList& headers, std::string_view body, std::size_t bodyCap) const {
  if (!isToken(method)) return unbuildable("malformed method");
  auto where = parseTarget(url);
  if (!where) return unbuildable("malformed https URL");
  for (const auto& [name, value] : headers) {
    if (!isToken(name) || !isHeaderValue(value)) return unbuildable("malformed header " + name);
  }
  if (!trust_->tls) return unbuildable(trust_->problem);
  if (ctx->done()) return noResponse("context ended");

  const auto deadline = clock::now() + options_.limit;
  auto endpoints = endpointsOf(ctx, *where, deadline);
  if (!endpoints) return noResponse(endpoints.error().text);

  auto talk = std::make_shared<exchange>(*trust_->tls);
  auto hook = ctx->onCancel([weak = std::weak_ptr<exchange>(talk)] {
    if (auto live = weak.lock()) live->abort();
  });
  auto outcome = talk->run(std::string(method), *where, *endpoints, headers, body, bodyCap, deadline);
  ctx->forget(hook);
  return outcome;
}

}  // namespace oxae
