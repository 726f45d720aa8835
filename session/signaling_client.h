#pragma once
// The signaling WebSocket client: TLS over TCP, trusting the system store plus an
// optional extra CA file, with our own deadlines on every operation.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "session/signaling_socket.h"

namespace oxae {

// The IP addresses (as text) of a host name, in the order to try them. It may block;
// the dialer runs it as a task of its own and stops waiting for it at the handshake
// limit or when the dial's context ends.
using hostLookup = std::function<result<std::vector<std::string>>(const std::string& host, const std::string& port)>;

// The system's resolver (getaddrinfo).
result<std::vector<std::string>> systemLookup(const std::string& host, const std::string& port);

// A dialer whose whole opening (name lookup, connect, TLS and upgrade) must finish
// within handshake; its context ends any step at once. caFile, when not empty, is
// trusted in addition to the system store. lookup replaces the system's resolver.
signalingDialer webSocketDialer(std::chrono::milliseconds handshake, std::string caFile, hostLookup lookup = {});

}  // namespace oxae
