#pragma once
// One signaling WebSocket as the session loop uses it. The loop is its only reader;
// writers take the session's send lock. close may come from any thread.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace oxae {

// Why a read failed; the diagnostic shown to the user is made from it.
struct readFailure {
  enum kind_t { other, timeout, closed } kind = other;
  int closeCode = 0;  // for closed: the code of the peer's close frame
  std::string text;   // technical detail
};

class signalingSocket {
 public:
  using clock = std::chrono::steady_clock;
  virtual ~signalingSocket() = default;

  // One text message. Fails once the read deadline passes (the connection is then
  // unusable), on a close frame, and on a message over the read limit.
  virtual std::expected<std::string, readFailure> read() = 0;
  virtual void setReadDeadline(clock::time_point deadline) = 0;
  // One text message, given up (and the connection closed) at the deadline.
  virtual status write(std::string_view text, clock::time_point deadline) = 0;
  // Closes the network connection without a close handshake; pending calls fail.
  virtual void close() = 0;
};

using signalingSocketPtr = std::shared_ptr<signalingSocket>;

// Opens a WebSocket to url; ctx ends the attempt early. The socket comes back with
// readLimit set and no read deadline.
using signalingDialer =
    std::function<result<signalingSocketPtr>(const contextPtr& ctx, const std::string& url, std::size_t readLimit)>;

// "WebSocket ditutup (%d)", "WebSocket tidak merespons" or "Pembacaan WebSocket gagal".
std::string signalingReason(const readFailure& failure);

}  // namespace oxae
