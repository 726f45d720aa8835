/*
 * Makes one HTTP/1.1 request by running a coroutine on the shared network pool while the calling
 * thread blocks on a future until it finishes. The coroutine connects, writes the request with
 * keep-alive off, and reads one response. It stores either the status, body and headers or a
 * failure text in a result owned by the caller's frame.
 */
#include "base/http_client.h"

#include <boost/asio/redirect_error.hpp>

#include "base/asio.h"
#include "base/io_pool.h"

namespace oxae {

result<httpResult> httpCall(const std::string& method, const std::string& host, std::uint16_t port,
                            const std::string& path, const headerList& headers, const std::string& body,
                            std::chrono::milliseconds timeout, std::size_t bodyLimit) {
  boost::system::error_code ec;
  // Our processes talk over loopback addresses only, so no name is ever looked up.
  auto address = asio::ip::make_address(host, ec);
  if (ec) return fail("connect " + host + ":" + std::to_string(port) + ": not an IP address");
  // The exchange runs on the shared network pool; this thread only waits for it.
  beast::tcp_stream stream(asio::make_strand(ioPool::shared().context()));
  // Each path through exchange assigns out before it returns.
  result<httpResult> out = fail("request did not run");
  auto exchange = [&]() -> asio::awaitable<void> {
    boost::system::error_code ec;
    // This single expiry, set before connect and never renewed, bounds connect, write and read
    // together.
    stream.expires_after(timeout);
    co_await stream.async_connect(asio::ip::tcp::endpoint(address, port), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      out = fail("connect " + host + ":" + std::to_string(port) + ": " + ec.message());
      co_return;
    }
    http::request<http::string_body> req{http::string_to_verb(method), path, 11};
    req.set(http::field::host, host + ":" + std::to_string(port));
    for (const auto& [name, value] : headers) req.set(name, value);
    req.body() = body;
    req.keep_alive(false);
    req.prepare_payload();
    co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      out = fail("write: " + ec.message());
      co_return;
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(bodyLimit);
    // A reply to HEAD declares a length without sending a body, so the parser is told not to wait
    // for one.
    if (method == "HEAD") parser.skip(true);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      out = fail("read: " + ec.message());
      co_return;
    }
    httpResult answer{static_cast<int>(parser.get().result_int()), parser.get().body(), {}};
    for (const auto& field : parser.get()) answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    out = std::move(answer);
  };
  auto finished = asio::co_spawn(stream.get_executor(), exchange(), asio::use_future);
  // The coroutine captures this frame's locals by reference, and they stay valid because this call
  // waits until the coroutine ends.
  finished.wait();
  return out;
}

}  // namespace oxae
