#pragma once
// Trust for every TLS client of ours (the signaling WebSocket, HTTPS calls): the
// system's root certificates plus, when given, one extra CA file (OXAE_CA_FILE, which
// points at the local relay's CA during development), and the peer's name per connection.

#include <string>
#include <utility>

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include "base/error.h"

namespace oxae {

// A client context: TLS 1.2 or newer, the peer's chain verified against the system roots
// and, when caFile is not empty, every certificate in it. The peer's name is checked per
// connection (checkPeerName), as only the caller knows the host.
result<boost::asio::ssl::context> clientTLSContext(const std::string& caFile);

// Before a client connection's handshake: the peer's certificate must be for host (written
// without brackets or port). An IP literal is matched against the certificate's addresses;
// a name is also sent as the server name (SNI) and matched against its DNS names. False
// when OpenSSL could not set the check up: the caller must not go on with the handshake.
[[nodiscard]] bool checkPeerName(SSL* connection, const std::string& host);

// Adds the system's root certificates: the Windows ROOT store there, OpenSSL's default
// paths elsewhere.
status trustSystemRoots(boost::asio::ssl::context& tls);

// Adds every certificate of a PEM file. A file that cannot be opened, holds no
// certificate or holds a damaged one is refused with a text naming the path.
status trustCAFile(boost::asio::ssl::context& tls, const std::string& path);

}  // namespace oxae
