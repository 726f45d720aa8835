/*
 * Generates throwaway X.509 identities with OpenSSL for TLS tests. make builds either a
 * self-signed CA or a server certificate signed by a given CA; the testIdentity members then
 * export PEM text or load the pair into a server context. OpenSSL results that are checked go
 * through require, which turns a failure into std::runtime_error naming the step. Keys and
 * certificates stay owned by testIdentity's unique_ptrs with the deleters defined here.
 */
#include "tests/support/test_certificates.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace oxae::testing {
namespace {

// BIO_free_all frees the whole BIO chain.
struct bioFree {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using bioPtr = std::unique_ptr<BIO, bioFree>;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The pointer refers to the BIO's own buffer, so the bytes are copied into the string before the
// caller's bioPtr frees the BIO.
std::string drain(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// A self-signed authority when issuer is null, else a server certificate for altNames.
testIdentity make(const std::string& name, const testIdentity* issuer, const std::string& altNames) {
  // A process-wide counter gives each certificate a new serial: 1 for the first CA, 2 for its
  // server, and so on.
  static long serial = 1;
  testIdentity out;
  out.key.reset(EVP_EC_gen("P-256"));
  require(out.key != nullptr, "key");
  out.cert.reset(X509_new());
  X509* cert = out.cert.get();
  require(cert != nullptr, "certificate");
  // The version field counts from zero, so 2 means X.509 v3, which extensions need.
  require(X509_set_version(cert, 2) == 1, "version");
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Valid from an hour back to a day ahead, so a verifier whose clock lags slightly still accepts
  // it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  require(X509_set_pubkey(cert, out.key.get()) == 1, "public key");
  require(X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0) == 1,
          "name");
  // A CA is its own signer: issuer name from its own subject and, below, its own key.
  X509* signer = issuer ? issuer->cert.get() : cert;
  require(X509_set_issuer_name(cert, X509_get_subject_name(signer)) == 1, "issuer");
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The v3 context names signer and subject, so extensions referring to either certificate can be
  // built.
  X509V3_set_ctx(&v3, signer, cert, nullptr, nullptr, 0);
  auto extend = [&](int nid, const char* value) {
    // Built from OpenSSL's configuration-string syntax and freed after adding; the value string
    // becomes the error text on failure.
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    require(extension != nullptr && X509_add_ext(cert, extension, -1) == 1, value);
    X509_EXTENSION_free(extension);
  };
  // A server gets CA:FALSE and its alternative names; the CA gets CA:TRUE and may sign
  // certificates and CRLs.
  if (issuer) {
    extend(NID_basic_constraints, "critical,CA:FALSE");
    extend(NID_subject_alt_name, altNames.c_str());
  } else {
    extend(NID_basic_constraints, "critical,CA:TRUE");
    extend(NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  require(X509_sign(cert, issuer ? issuer->key.get() : out.key.get(), EVP_sha256()) > 0, "signature");
  return out;
}

}  // namespace

void testIdentity::keyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

void testIdentity::certFree::operator()(X509* cert) const { X509_free(cert); }

testIdentity testIdentity::authority(const std::string& name) { return make(name, nullptr, {}); }

testIdentity testIdentity::issueServer(const std::string& name, const std::string& altNames) const {
  return make(name, this, altNames);
}

std::string testIdentity::certificatePEM() const {
  bioPtr out(BIO_new(BIO_s_mem()));
  // Checking out for null also covers a failed BIO_new.
  require(out != nullptr && PEM_write_bio_X509(out.get(), cert.get()) == 1, "PEM of certificate");
  return drain(out.get());
}

std::string testIdentity::keyPEM() const {
  bioPtr out(BIO_new(BIO_s_mem()));
  require(out != nullptr &&
              PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM of key");
  return drain(out.get());
}

// Throws when the context refuses either the certificate or the key.
void testIdentity::presentIn(SSL_CTX* server) const {
  require(SSL_CTX_use_certificate(server, cert.get()) == 1, "server certificate");
  require(SSL_CTX_use_PrivateKey(server, key.get()) == 1, "server key");
}

}  // namespace oxae::testing
