/*
 * Runs a TLS HTTP server on a loopback port, whose answers come from a replaceable script and
 * whose requests are all logged. The constructor makes a CA and a server certificate, writes the
 * CA's PEM into a fresh temporary folder and binds a free port. It then starts an accept coroutine
 * on its own io_context, which a task thread runs until cancelled. Each connection gets its own
 * serve coroutine: handshake, read one request, log it, ask the script for a reply, write it and
 * close. The script and the log are shared with the test thread under mu; the destructor stops the
 * task before removing the folder.
 */
#include "tests/support/https_test_server.h"

#include <stdlib.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base/asio.h"
#include "base/task.h"
#include "base/thread_safety.h"
#include "tests/support/test_certificates.h"

namespace oxae::testing {
namespace {

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// 64 MiB; a larger body makes the read fail, and the connection is dropped without a log entry.
constexpr std::size_t requestBodyLimit = 64 * 1024 * 1024;

}  // namespace

// Names match without regard to ASCII case; with a header repeated, the first value wins, and none
// when it is absent.
std::optional<std::string> recordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFoldASCII(key, name)) return value;
  }
  return std::nullopt;
}

struct httpsTestServer::impl {
  // Declared before the context: connections still open when it is destroyed use it.
  ssl::context tls{ssl::context::tls_server};
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::filesystem::path folder;
  std::string caPath;
  std::uint16_t port = 0;
  mutable mutex mu;
  script answer GUARDED_BY(mu);
  std::vector<recordedRequest> log GUARDED_BY(mu);
  task runner;

  // Ends at the first accept error; each connection is spawned detached, so a stalled one never
  // holds up later accepts.
  static asio::awaitable<void> acceptLoop(impl* self) {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket = co_await self->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(self->io, serve(self, std::move(socket)), asio::detached);
    }
  }

  // One request per connection; a failed handshake or read ends it silently, with nothing logged.
  static asio::awaitable<void> serve(impl* self, tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), self->tls);
    beast::error_code ec;
    auto step = asio::redirect_error(asio::use_awaitable, ec);
    co_await stream.async_handshake(ssl::stream_base::server, step);
    if (ec) co_return;
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(requestBodyLimit);
    co_await http::async_read(stream, buffer, parser, step);
    if (ec) co_return;
    const auto& message = parser.get();
    recordedRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = message.body();
    // The script is copied under the lock and called after it is released, so a slow script does
    // not hold mu, and setScript during a call affects only later requests.
    script answer;
    {
      mutexLock lock(self->mu);
      self->log.push_back(request);
      answer = self->answer;
    }
    // With no script, every request is still logged and gets 404 "no script".
    scriptedReply reply = answer ? answer(request) : scriptedReply{404, {}, "no script", false};
    if (reply.stall) {
      // A timer at the largest time point never fires, so the wait ends only when io stops,
      // keeping the stream open and silent until then.
      asio::steady_timer forever(self->io, asio::steady_timer::time_point::max());
      co_await forever.async_wait(step);
      co_return;
    }
    http::response<http::string_body> response;
    response.version(11);
    response.result(static_cast<unsigned>(reply.status));
    for (const auto& [name, value] : reply.headers) response.set(name, value);
    response.body() = std::move(reply.body);
    // Connection: close matches serving one request; prepare_payload then sets Content-Length from
    // the body.
    response.keep_alive(false);
    response.prepare_payload();
    co_await http::async_write(stream, response, step);
  }
};

httpsTestServer::httpsTestServer(script answer) : impl_(std::make_unique<impl>()) {
  auto ca = testIdentity::authority("test CA");
  auto server = ca.issueServer("test server", "IP:127.0.0.1,DNS:localhost");
  // mkdtemp replaces the XXXXXX in place, so pattern then names the real folder.
  char pattern[] = "/tmp/oxae-https-test-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("cannot make a temporary folder");
  impl_->folder = pattern;
  impl_->caPath = (impl_->folder / "ca.pem").string();
  std::ofstream(impl_->caPath, std::ios::binary) << ca.certificatePEM();

  server.presentIn(impl_->tls.native_handle());
  {
    // No other thread runs yet, but answer is GUARDED_BY mu, so this write takes the lock like
    // every other.
    mutexLock lock(impl_->mu);
    impl_->answer = std::move(answer);
  }
  tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl_->acceptor.open(local.protocol());
  impl_->acceptor.bind(local);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl::acceptLoop(impl_.get()), asio::detached);
  impl* self = impl_.get();
  // self stays valid while the task runs because the destructor stops the task before impl_ is
  // destroyed; cancelling stops io, so run returns.
  impl_->runner = task("https test server", [self](const contextPtr& ctx) {
    auto hook = ctx->onCancel([self] { self->io.stop(); });
    self->io.run();
    ctx->forget(hook);
  });
}

// The task is stopped before anything else so no coroutine runs during teardown; removal errors
// are ignored.
httpsTestServer::~httpsTestServer() {
  (void)impl_->runner.stop();
  std::error_code ignored;
  std::filesystem::remove_all(impl_->folder, ignored);
}

std::string httpsTestServer::origin() const { return "https://127.0.0.1:" + std::to_string(port()); }

std::uint16_t httpsTestServer::port() const { return impl_->port; }

const std::string& httpsTestServer::caFile() const { return impl_->caPath; }

void httpsTestServer::setScript(script answer) {
  mutexLock lock(impl_->mu);
  impl_->answer = std::move(answer);
}

// A copy, so the test can inspect it while connections keep logging.
std::vector<recordedRequest> httpsTestServer::requests() const {
  mutexLock lock(impl_->mu);
  return impl_->log;
}

// The acceptor closes when this returns, so the port it was given is free and unbound.
std::uint16_t closedPort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace oxae::testing
