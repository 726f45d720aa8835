#pragma once
// Inside the HTTP server: the life of one accepted WebSocket on the server's strand.
// Only base/http_server.cpp and base/websocket.cpp include this.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/beast/websocket.hpp>

#include "base/asio.h"
#include "base/http.h"
#include "base/thread_safety.h"
#include "base/websocket.h"

namespace oxae {

// 0 when the request is a complete WebSocket upgrade; otherwise the status an accepted
// upgrade is refused with (426 when it asks for no WebSocket, 400 when it asks badly).
unsigned webSocketRefusal(const http::request<http::string_body>& req);

// The socket's state shared by its three coroutines (reading, writing, watching: pings,
// silence and the closing deadline), all on the server's strand, and by the webSocket
// handed to the handler on its own thread.
class webSocket::impl : public std::enable_shared_from_this<webSocket::impl> {
 public:
  using clock = std::chrono::steady_clock;
  using stream = beast::websocket::stream<beast::tcp_stream, false>;
  // Starts a coroutine that the server counts as running until it ends.
  using spawner = std::function<void(asio::awaitable<void>)>;

  impl(beast::tcp_stream tcp, const webSocketLimits& limits, spawner spawn);

  // Answers the upgrade with 101 (plus the handler's headers); false when that failed,
  // the connection is closed then.
  static asio::awaitable<bool> accept(std::shared_ptr<impl> self, const http::request<http::string_body>& req,
                                      const headerList& headers);
  // Starts writing and watching, then reads until the connection has ended.
  static asio::awaitable<void> run(std::shared_ptr<impl> self);

  // The server is closing: 1001 without waiting for queued messages. On the strand.
  void shutdown();

  // For webSocket.
  result<webSocketMessage> receive(const contextPtr& ctx);
  status send(webSocketMessage message);
  void close(std::uint16_t code, std::string_view reason);
  std::size_t bufferedBytes() const;
  std::optional<std::uint16_t> closeCode() const;

 private:
  struct closeAsk {
    std::uint16_t code = wsCode::normal;
    std::string reason;
    bool urgent = false;  // without the queued messages
    clock::time_point at;
  };

  static asio::awaitable<void> readLoop(std::shared_ptr<impl> self);
  static asio::awaitable<void> writeLoop(std::shared_ptr<impl> self);
  static asio::awaitable<void> watchLoop(std::shared_ptr<impl> self);
  static asio::awaitable<void> pingOnce(std::shared_ptr<impl> self);

  void finish(const boost::system::error_code& ec);
  // Cuts the connection at once; why tells receive. On the strand.
  void abort(std::string why);
  // Wakes the writer and the watcher from any thread.
  void wakeFromOutside();

  const webSocketLimits limits_;
  const spawner spawn_;
  const asio::any_io_executor executor_;  // the server's strand

  // On the strand only.
  stream ws_;
  beast::flat_buffer readBuffer_;
  asio::steady_timer readerWake_;
  asio::steady_timer writerWake_;
  asio::steady_timer watchTimer_;
  clock::time_point lastHeard_;
  clock::time_point lastPing_;
  bool pingInFlight_ = false;
  bool closing_ = false;         // our closing handshake is running
  bool closeSent_ = false;       // our closing handshake has ended
  bool closeFrameSeen_ = false;  // the peer's close frame arrived
  bool transportDone_ = false;   // the TCP connection is closed
  bool readerDone_ = false;
  boost::system::error_code readerError_;
  bool finished_ = false;
  std::optional<std::string> abortReason_;

  mutable mutex mu_;
  conditionVariable changed_;
  std::deque<webSocketMessage> incoming_ GUARDED_BY(mu_);
  std::size_t incomingBytes_ GUARDED_BY(mu_) = 0;
  bool readerWaiting_ GUARDED_BY(mu_) = false;
  std::deque<webSocketMessage> outgoing_ GUARDED_BY(mu_);
  std::size_t outgoingBytes_ GUARDED_BY(mu_) = 0;  // queued plus being written
  bool writerWaiting_ GUARDED_BY(mu_) = false;
  std::optional<closeAsk> closeAsk_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
  std::optional<error> end_ GUARDED_BY(mu_);
  std::optional<std::uint16_t> code_ GUARDED_BY(mu_);
};

}  // namespace oxae
