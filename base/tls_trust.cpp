#include "base/tls_trust.h"
#include "base/unique_handle.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace oxae {
namespace {

namespace ssl = boost::asio::ssl;

using bioHandle = uniqueHandle<BIO*, BIO_free>;
using x509Handle = uniqueHandle<X509*, X509_free>;

}  // namespace

result<ssl::context> clientTLSContext(const std::string& caFile) {
  ssl::context tls(ssl::context::tls_client);
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  tls.set_verify_mode(ssl::verify_peer);
  if (auto trusted = trustSystemRoots(tls); !trusted) return std::unexpected(trusted.error());
  if (caFile.empty()) return tls;
  if (auto extra = trustCAFile(tls, caFile); !extra) return std::unexpected(extra.error());
  return tls;
}

status trustCAFile(ssl::context& tls, const std::string& path) {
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
  if (last != 0 && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
    return fail("the CA file " + path + " holds a damaged certificate");
  }
  if (added == 0) return fail("the CA file " + path + " holds no PEM certificate");
  return {};
}

}  // namespace oxae
