#pragma once
// HTTP requests and replies as our handlers see them, free of any library type.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/websocket.h"

namespace oxae {

using headerList = std::vector<std::pair<std::string, std::string>>;

struct httpRequest {
  std::string method;   // as sent, e.g. "GET"
  std::string target;   // as sent, e.g. "/api/state?x=1"
  std::string path;     // target without its query
  headerList headers;   // in arrival order
  std::string body;
  bool bodyTooLarge = false;  // the body was cut at the server's limit
  // A complete WebSocket upgrade request, which a reply with upgrade may accept.
  bool webSocketUpgrade = false;

  // The first value of a header (name matched without regard to letter case).
  std::optional<std::string> header(std::string_view name) const;
  bool hasHeader(std::string_view name) const { return header(name).has_value(); }
};

// A reply body the server reads a bounded piece at a time as the connection takes it, so
// a large file is never held whole. The server reads it on a worker thread, one read at
// a time, never past size().
class bodySource {
 public:
  virtual ~bodySource() = default;
  virtual std::uint64_t size() const = 0;
  // Fills up to buffer.size() bytes with what follows; 0 or a failure ends the reply early
  // (the client sees the connection end before the declared length).
  virtual result<std::size_t> read(std::span<char> buffer) = 0;
};

// A regular file as a body source; fails when it is missing, not a regular file or
// unreadable.
result<std::shared_ptr<bodySource>> fileSource(const std::filesystem::path& path);

struct routeReply {
  int status = 200;
  std::string contentType;  // e.g. "application/json"
  std::string body;
  headerList headers;       // further headers
  // Runs once the reply has been written (or failed to be).
  std::function<void()> afterWrite;

  // Accepts a WebSocket upgrade; the handler checks origin and token before it does. The
  // server answers 101 with headers (status, contentType and body are not used), then
  // runs upgrade on a worker thread with the open socket; when it returns, a socket still
  // open is closed with 1000 (1011 when it threw). When the handshake fails, upgrade is
  // destroyed uncalled. For a request that is no WebSocket upgrade (webSocketUpgrade
  // false) the server answers 426 or 400 instead.
  std::function<void(std::shared_ptr<webSocket>)> upgrade;
  webSocketLimits upgradeLimits;

  // When set, the body is read from here (and `body` is not used), with its size as the
  // Content-Length.
  std::shared_ptr<bodySource> source;
};

// The reply that accepts a WebSocket upgrade.
inline routeReply acceptWebSocket(std::function<void(std::shared_ptr<webSocket>)> run, webSocketLimits limits = {},
                                  headerList headers = {}) {
  routeReply reply;
  reply.status = 101;
  reply.headers = std::move(headers);
  reply.upgrade = std::move(run);
  reply.upgradeLimits = limits;
  return reply;
}

bool equalFoldASCII(std::string_view a, std::string_view b);

}  // namespace oxae
