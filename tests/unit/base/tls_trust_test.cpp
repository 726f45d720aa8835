// The trust every TLS client of ours is built with, checked by real handshakes against a
// loopback TLS server whose certificates the test makes.

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/tls_trust.h"

namespace oxae {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

template <class T, void (*release)(T*)>
struct freer {
  void operator()(T* p) const { release(p); }
};
using keyPtr = std::unique_ptr<EVP_PKEY, freer<EVP_PKEY, EVP_PKEY_free>>;
using certPtr = std::unique_ptr<X509, freer<X509, X509_free>>;
using bioPtr = std::unique_ptr<BIO, freer<BIO, BIO_free_all>>;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

std::string drain(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// A key and its certificate: a self-signed authority, or a server certificate for
// 127.0.0.1 issued by one.
struct identity {
  keyPtr key;
  certPtr cert;

  static identity authority(const std::string& name) { return make(name, nullptr); }
  identity issueServer(const std::string& name) const { return make(name, this); }

  std::string certificatePEM() const {
    bioPtr out(BIO_new(BIO_s_mem()));
    require(PEM_write_bio_X509(out.get(), cert.get()) == 1, "PEM of certificate");
    return drain(out.get());
  }
  std::string keyPEM() const {
    bioPtr out(BIO_new(BIO_s_mem()));
    require(PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM of key");
    return drain(out.get());
  }

 private:
  static identity make(const std::string& name, const identity* issuer) {
    static long serial = 1;
    identity out;
    out.key.reset(EVP_EC_gen("P-256"));
    require(out.key != nullptr, "key");
    out.cert.reset(X509_new());
    X509* cert = out.cert.get();
    require(X509_set_version(cert, 2) == 1, "version");
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    require(X509_set_pubkey(cert, out.key.get()) == 1, "public key");
    require(X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0) == 1,
            "name");
    X509* signer = issuer ? issuer->cert.get() : cert;
    require(X509_set_issuer_name(cert, X509_get_subject_name(signer)) == 1, "issuer");
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, signer, cert, nullptr, nullptr, 0);
    auto extend = [&](int nid, const char* value) {
      X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      require(extension != nullptr && X509_add_ext(cert, extension, -1) == 1, value);
      X509_EXTENSION_free(extension);
    };
    if (issuer) {
      extend(NID_basic_constraints, "critical,CA:FALSE");
      extend(NID_subject_alt_name, "IP:127.0.0.1");
    } else {
      extend(NID_basic_constraints, "critical,CA:TRUE");
      extend(NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    require(X509_sign(cert, issuer ? issuer->key.get() : out.key.get(), EVP_sha256()) > 0, "signature");
    return out;
  }
};

struct handshakeOutcome {
  boost::system::error_code error;
  long verifyResult = X509_V_OK;
};

// One TLS handshake over loopback between a server presenting `server` and a client
// built from `client`, which checks the name 127.0.0.1 as our clients check theirs.
handshakeOutcome handshake(const identity& server, ssl::context& client) {
  ssl::context serverTLS(ssl::context::tls_server);
  require(SSL_CTX_use_certificate(serverTLS.native_handle(), server.cert.get()) == 1, "server certificate");
  require(SSL_CTX_use_PrivateKey(serverTLS.native_handle(), server.key.get()) == 1, "server key");

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  ssl::stream<tcp::socket> serverSide(io, serverTLS);
  ssl::stream<tcp::socket> clientSide(io, client);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(clientSide.native_handle()), "127.0.0.1");

  acceptor.async_accept(serverSide.next_layer(), [&](boost::system::error_code ec) {
    if (!ec) serverSide.async_handshake(ssl::stream_base::server, [](boost::system::error_code) {});
  });
  std::optional<boost::system::error_code> clientResult;
  clientSide.next_layer().async_connect(acceptor.local_endpoint(), [&](boost::system::error_code ec) {
    if (ec) {
      clientResult = ec;
      return;
    }
    clientSide.async_handshake(ssl::stream_base::client, [&](boost::system::error_code done) {
      clientResult = done;
      // Closing ends the server's side too, whatever state the refusal left it in.
      boost::system::error_code ignored;
      clientSide.lowest_layer().close(ignored);
      acceptor.close(ignored);
    });
  });
  io.run_for(std::chrono::seconds(30));
  if (!clientResult) return {asio::error::timed_out, X509_V_OK};
  return {*clientResult, SSL_get_verify_result(clientSide.native_handle())};
}

class TlsTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/oxae-tls-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
  }
  void TearDown() override { fs::remove_all(root); }

  std::string write(const std::string& name, const std::string& content) {
    auto path = root / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  fs::path root;
};

// The system's roots come from OpenSSL's default paths on Linux, which SSL_CERT_FILE names.
class systemBundle {
 public:
  explicit systemBundle(const std::string& file) {
    if (const char* old = std::getenv("SSL_CERT_FILE")) previous_ = old;
    setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  ~systemBundle() {
    if (previous_) {
      setenv("SSL_CERT_FILE", previous_->c_str(), 1);
      return;
    }
    unsetenv("SSL_CERT_FILE");
  }

 private:
  std::optional<std::string> previous_;
};

TEST_F(TlsTrust, CAFileIsTrustedBesideTheSystemRoots) {
  auto systemRoot = identity::authority("system root");
  auto extraCA = identity::authority("local relay CA");
  auto unrelatedCA = identity::authority("unrelated CA");
  auto publicServer = systemRoot.issueServer("public relay");
  auto localServer = extraCA.issueServer("local relay");

  systemBundle bundle(write("system.pem", systemRoot.certificatePEM()));
  const std::string extra = write("extra.pem", extraCA.certificatePEM());
  const std::string unrelated = write("unrelated.pem", unrelatedCA.certificatePEM());
  const std::string several = write("several.pem", unrelatedCA.certificatePEM() + extraCA.certificatePEM());

  struct row {
    const char* label;
    std::string caFile;
    const identity& server;
    bool trusted;
  };
  const row rows[] = {
      {"no CA file, server under a system root", "", publicServer, true},
      {"no CA file, server under the local CA", "", localServer, false},
      {"CA file, server under a system root", extra, publicServer, true},
      {"CA file, server under that CA", extra, localServer, true},
      {"CA file of another CA, server under the local CA", unrelated, localServer, false},
      {"CA file with several certificates, the second the issuer", several, localServer, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    auto tls = clientTLSContext(r.caFile);
    ASSERT_TRUE(tls) << tls.error().text;
    auto outcome = handshake(r.server, *tls);
    if (r.trusted) {
      EXPECT_FALSE(outcome.error) << outcome.error.message();
      continue;
    }
    EXPECT_TRUE(outcome.error);
    // Refused for its chain, not for the name or the protocol.
    EXPECT_EQ(outcome.verifyResult, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY) << outcome.error.message();
  }
}

TEST_F(TlsTrust, UnusableCAFileIsRefusedWithItsPath) {
  auto ca = identity::authority("local relay CA");
  const std::string pem = ca.certificatePEM();
  fs::create_directory(root / "folder.pem");

  struct row {
    const char* name;
    std::optional<std::string> content;  // none: the file does not exist
    const char* expected;
  };
  const row rows[] = {
      {"missing.pem", std::nullopt, ": No such file or directory"},
      {"empty.pem", "", " holds no PEM certificate"},
      {"notes.txt", "trust me\n", " holds no PEM certificate"},
      {"key.pem", ca.keyPEM(), " holds no PEM certificate"},
      {"cut.pem", pem.substr(0, pem.size() / 2), " holds a damaged certificate"},
      {"garbage.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", " holds a damaged certificate"},
      {"good-then-cut.pem", pem + pem.substr(0, pem.size() / 2), " holds a damaged certificate"},
      {"folder.pem", std::nullopt, " holds no PEM certificate"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = r.content ? write(r.name, *r.content) : (root / r.name).string();
    auto tls = clientTLSContext(path);
    ASSERT_FALSE(tls);
    EXPECT_NE(tls.error().text.find(path), std::string::npos) << tls.error().text;
    EXPECT_NE(tls.error().text.find(r.expected), std::string::npos) << tls.error().text;
  }
}

}  // namespace
}  // namespace oxae
