#pragma once
// Throwaway certificates for TLS tests, made at run time with OpenSSL so that no key is
// ever kept in the tree: a self-signed authority and the server certificates it issues.

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace oxae::testing {

// A P-256 key and its certificate, valid from an hour ago for a day.
struct testIdentity {
  struct keyFree {
    void operator()(EVP_PKEY* key) const;
  };
  struct certFree {
    void operator()(X509* cert) const;
  };
  std::unique_ptr<EVP_PKEY, keyFree> key;
  std::unique_ptr<X509, certFree> cert;

  // All of these throw std::runtime_error when OpenSSL fails.
  static testIdentity authority(const std::string& name);
  // altNames in OpenSSL's subjectAltName syntax, e.g. "IP:127.0.0.1,DNS:localhost".
  testIdentity issueServer(const std::string& name, const std::string& altNames = "IP:127.0.0.1") const;

  std::string certificatePEM() const;
  std::string keyPEM() const;
  // Makes a server context present this certificate and key.
  void presentIn(SSL_CTX* server) const;
};

}  // namespace oxae::testing
