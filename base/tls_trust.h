#pragma once
// Trust for every TLS client of ours (the signaling WebSocket, HTTPS calls): the
// system's root certificates plus, when given, one extra CA file (OXAE_CA_FILE, which
// points at the local relay's CA during development).

#include <string>
#include <utility>

#include <boost/asio/ssl/context.hpp>

#include "base/error.h"

namespace oxae {

// A client context: TLS 1.2 or newer, the peer's chain verified against the system roots
// and, when caFile is not empty, every certificate in it. The peer's name is checked per
// connection by the caller, which alone knows the host.
result<boost::asio::ssl::context> clientTLSContext(const std::string& caFile);

// Adds the system's root certificates: the Windows ROOT store there, OpenSSL's default
// paths elsewhere.
status trustSystemRoots(boost::asio::ssl::context& tls);

// Adds every certificate of a PEM file. A file that cannot be opened, holds no
// certificate or holds a damaged one is refused with a text naming the path.
status trustCAFile(boost::asio::ssl::context& tls, const std::string& path);

}  // namespace oxae
