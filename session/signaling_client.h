#pragma once
// The signaling WebSocket client: TLS over TCP, trusting the system store plus an
// optional extra CA file, with our own deadlines on every operation.

#include <chrono>
#include <string>

#include "session/signaling_socket.h"

namespace oxae {

// A dialer whose whole opening (resolve, connect, TLS and upgrade) must finish within
// handshake. caFile, when not empty, is trusted in addition to the system store.
signalingDialer webSocketDialer(std::chrono::milliseconds handshake, std::string caFile);

}  // namespace oxae
