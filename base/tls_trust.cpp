/*
 * Builds the client TLS context and sets each connection's name check with OpenSSL.
 * clientTLSContext sets the protocol floor and peer verification, then adds the system roots and,
 * when a file is given, that file's certificates through trustCAFile. checkPeerName is applied to
 * each connection before its handshake.
 */
#include "base/tls_trust.h"
#include "base/unique_handle.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include <cerrno>
#include <cstring>
#include <memory>

namespace oxae {
namespace {

namespace ssl = boost::asio::ssl;

using bioHandle = uniqueHandle<BIO*, BIO_free>;
using x509Handle = uniqueHandle<X509*, X509_free>;

bool isIPAddress(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

bool checkPeerName(SSL* connection, const std::string& host) {
  // An IP literal is matched as an address and is not sent as SNI, which carries host names only.
  if (isIPAddress(host)) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(connection), host.c_str()) == 1;
  return SSL_set_tlsext_host_name(connection, host.c_str()) == 1 &&
         X509_VERIFY_PARAM_set1_host(SSL_get0_param(connection), host.c_str(), 0) == 1;
}

result<ssl::context> clientTLSContext(const std::string& caFile) {
  ssl::context tls(ssl::context::tls_client);
  // Turning off SSLv2, SSLv3, TLS 1.0 and TLS 1.1 leaves TLS 1.2 and newer.
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  tls.set_verify_mode(ssl::verify_peer);
  if (auto trusted = trustSystemRoots(tls); !trusted) return std::unexpected(trusted.error());
  if (caFile.empty()) return tls;
  if (auto extra = trustCAFile(tls, caFile); !extra) return std::unexpected(extra.error());
  return tls;
}

status trustCAFile(ssl::context& tls, const std::string& path) {
  // The OpenSSL error queue and errno are cleared first, so the checks below see only what this
  // call caused.
  ERR_clear_error();
  errno = 0;
  // BIO_new_file, unlike fopen, takes a UTF-8 path on Windows too.
  bioHandle file(BIO_new_file(path.c_str(), "r"));
  if (!file) {
    const int cause = errno;
    ERR_clear_error();
    return fail("cannot open the CA file " + path + ": " + (cause ? std::strerror(cause) : "unknown error"));
  }
  X509_STORE* store = SSL_CTX_get_cert_store(tls.native_handle());
  int added = 0;
  for (;;) {
    x509Handle cert(PEM_read_bio_X509_AUX(file.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      ERR_clear_error();
      return fail("cannot trust the certificates of the CA file " + path);
    }
    ++added;
  }
  // Reading stops at the end of the file with "no start line"; anything else is a
  // certificate that is cut off or not valid.
  const unsigned long last = ERR_peek_last_error();
  ERR_clear_error();
  // For example, a file of two certificates followed by the end of file leaves added at 2 and only
  // the no-start-line error, so it is accepted.
  if (last != 0 && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
    return fail("the CA file " + path + " holds a damaged certificate");
  }
  if (added == 0) return fail("the CA file " + path + " holds no PEM certificate");
  return {};
}

}  // namespace oxae
