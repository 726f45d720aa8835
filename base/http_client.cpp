#include "base/http_client.h"

#include <boost/asio/redirect_error.hpp>

#include "base/asio.h"

namespace oxae {

result<httpResult> httpCall(const std::string& method, const std::string& host, std::uint16_t port,
                            const std::string& path, const headerList& headers, const std::string& body,
                            std::chrono::milliseconds timeout, std::size_t bodyLimit) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  result<httpResult> out = fail("request did not run");
  auto exchange = [&]() -> asio::awaitable<void> {
    boost::system::error_code ec;
    stream.expires_after(timeout);
    asio::ip::tcp::resolver resolver(io);
    auto endpoints = co_await resolver.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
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
    if (method == "HEAD") parser.skip(true);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      out = fail("read: " + ec.message());
      co_return;
    }
    out = httpResult{static_cast<int>(parser.get().result_int()), parser.get().body()};
  };
  asio::co_spawn(io, exchange(), asio::detached);
  io.run();
  return out;
}

}  // namespace oxae
