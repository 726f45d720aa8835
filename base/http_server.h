#pragma once
// A small HTTP/1.1 server on one loopback TCP port: one coroutine per connection; each
// handler runs on a worker thread of its own (reused while idle), so no number of slow
// operations stalls another request. A handler may accept a WebSocket upgrade
// (routeReply::upgrade, base/http.h); the socket then lives on the same connection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/http.h"

namespace oxae {

struct httpLimits {
  std::chrono::milliseconds headerRead{5000};
  std::chrono::milliseconds requestRead{15000};
  std::chrono::milliseconds write{30000};
  std::chrono::milliseconds idle{30000};
  std::size_t headerBytes = 8192;
  std::size_t bodyBytes = 65536;  // larger bodies reach the handler cut, flagged bodyTooLarge
  // The two hooks below see one request's head (method, target, path, headers; the body
  // is empty). They run on the server's network thread, so they must be quick and never
  // block; one that throws is answered 500.
  //
  // Answers a request from its head alone, before any of its body is read (access checks
  // belong here): a reply is written at once, without calling the handler; a body the
  // request still carries is never read and the connection ends after the reply. Its
  // upgrade is not used. None: the request goes on.
  std::function<std::optional<routeReply>(const httpRequest& head)> answerFromHead;
  // Decides the request's body limit, after answerFromHead let it through. When set, it
  // replaces bodyBytes: a body longer than its answer, declared or chunked, is answered
  // 413 by the server itself, the rest left unread and the connection closed; the handler
  // never sees that request.
  std::function<std::size_t(const httpRequest& head)> bodyLimitFor;
  // Added to the answers the server makes itself (400, 413, 426, 431, 500, 503).
  headerList ownAnswerHeaders;
  // How much of a reply's body source is read at a time (each connection holds one such
  // piece).
  std::size_t sourceChunkBytes = 65536;
};

class httpServer {
 public:
  using handler = std::function<routeReply(const httpRequest&)>;

  // Binds address:port (IPv4) and listens. port 0 picks a free one.
  static result<std::unique_ptr<httpServer>> listen(const std::string& address, std::uint16_t port, httpLimits limits);
  // Binds without listening yet: the port is ours, but connections to it are refused
  // until startListening (or serve), so nothing can reach a server whose owner is not ready.
  static result<std::unique_ptr<httpServer>> bind(const std::string& address, std::uint16_t port, httpLimits limits);
  // Connections queue from here on and are answered once serve runs. Later calls do nothing.
  status startListening();
  ~httpServer();

  std::uint16_t port() const;
  // Serves until close (listening first when not yet); returns the error that ended
  // serving, or none after close.
  std::optional<error> serve(handler h);
  // Closes the listener and every open connection at once, WebSockets with 1001 (bounded
  // by their closing limit); serve then returns as soon as the handlers still running,
  // upgraded ones included, have returned.
  void close();

 private:
  struct impl;
  explicit httpServer(std::unique_ptr<impl> p);
  std::unique_ptr<impl> impl_;
};

}  // namespace oxae
