#pragma once
// The server end of one WebSocket, as the function that accepted the upgrade sees it
// (routeReply::upgrade in base/http.h). The socket itself runs on the network pool; this
// object is its thread-safe face: one thread may block in receive while others send.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace oxae {

// Close codes this program sends or reports.
namespace wsCode {
inline constexpr std::uint16_t normal = 1000;
inline constexpr std::uint16_t goingAway = 1001;     // the server is closing
inline constexpr std::uint16_t protocolError = 1002;
inline constexpr std::uint16_t noStatus = 1005;      // the peer's close frame had no code
inline constexpr std::uint16_t abnormal = 1006;      // ended without a close frame
inline constexpr std::uint16_t invalidPayload = 1007;
inline constexpr std::uint16_t policy = 1008;
inline constexpr std::uint16_t tooBig = 1009;
inline constexpr std::uint16_t internalError = 1011;
}  // namespace wsCode

struct webSocketLimits {
  // Largest incoming message; a bigger one closes the socket with 1009. (Zero counts as one
  // byte here and in receiveQueueBytes.)
  std::size_t messageBytes = 65536;
  // The server pings this often; zero sends no pings.
  std::chrono::milliseconds pingEvery{15000};
  // Nothing heard from the peer for this long (pongs count) drops the connection without
  // a closing handshake (code 1006). Zero never drops. Time in which received messages
  // wait for receive() does not count: the peer is not read then.
  std::chrono::milliseconds silence{30000};
  // Writing the upgrade answer.
  std::chrono::milliseconds handshake{5000};
  // From a close request to the end of the closing handshake; then the connection is cut.
  std::chrono::milliseconds closing{5000};
  // Bytes accepted by send and not written yet; a send beyond fails (see send).
  std::size_t sendQueueBytes = 4 * 1024 * 1024;
  // Received bytes not taken by receive yet; beyond, the socket stops reading until
  // receive catches up (the peer's sends then wait on TCP).
  std::size_t receiveQueueBytes = 1024 * 1024;
};

struct webSocketMessage {
  bool binary = false;
  std::string bytes;  // a text message holds UTF-8

  static webSocketMessage text(std::string bytes) { return {false, std::move(bytes)}; }
  static webSocketMessage data(std::string bytes) { return {true, std::move(bytes)}; }
};

class webSocket {
 public:
  class impl;  // the socket on the network pool (base/websocket_server.h)
  explicit webSocket(std::shared_ptr<impl> state);
  ~webSocket();
  webSocket(const webSocket&) = delete;
  webSocket& operator=(const webSocket&) = delete;

  // The next message. Messages that arrived before the end are still handed out first;
  // then the end: an error whose code is the close code (the code of the peer's close
  // frame, 1005 when it had none; 1009 after a message over the limit; 1006 when the
  // connection ended without a closing handshake) and whose text says why. When ctx ends
  // first, an error with code 0 and the context's text; the socket stays open.
  result<webSocketMessage> receive(const contextPtr& ctx);

  // Queues a message; returns at once. Fails when the socket is closing or closed, or when
  // the message would take the queue past sendQueueBytes (a message always fits an empty
  // queue); the socket stays open then and the caller decides (drop, wait, close).
  status send(webSocketMessage message);

  // Starts the closing handshake after the messages queued so far; later calls and calls
  // after the end change nothing. code must be one a peer may receive (1000-1003,
  // 1007-1014, 3000-4999), otherwise 1000 is sent; reason is cut to 123 bytes.
  void close(std::uint16_t code = wsCode::normal, std::string_view reason = {});

  // Bytes queued by send and not yet written to the network.
  std::size_t bufferedBytes() const;
  // The close code (as receive reports it) once the socket has ended; none while open.
  std::optional<std::uint16_t> closeCode() const;

 private:
  std::shared_ptr<impl> impl_;
};

}  // namespace oxae
