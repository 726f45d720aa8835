// The system roots are OpenSSL's default paths (the distribution's bundle, SSL_CERT_FILE).

#include "base/tls_trust.h"

namespace oxae {

status trustSystemRoots(boost::asio::ssl::context& tls) {
  boost::system::error_code ec;
  tls.set_default_verify_paths(ec);
  if (ec) return fail("cannot use the system certificate paths: " + ec.message());
  return {};
}

}  // namespace oxae
