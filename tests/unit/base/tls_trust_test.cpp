// The trust every TLS client of ours is built with, checked by real handshakes against a
// loopback TLS server whose certificates the test makes.

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/tls_trust.h"
#include "tests/support/test_certificates.h"

namespace oxae {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

using identity = testing::testIdentity;

struct handshakeOutcome {
  // The client's handshake result, or timed_out if it never finished.
  boost::system::error_code error;
  // OpenSSL's verification result on the client side; it names the reason even when the handshake
  // error is generic.
  long verifyResult = X509_V_OK;
};

// One TLS handshake over loopback between a server presenting `server` and a client
// built from `client`, which checks the peer's name `host` as our clients do.
handshakeOutcome handshake(const identity& server, ssl::context& client, const std::string& host = "127.0.0.1") {
  ssl::context serverTLS(ssl::context::tls_server);
  // A server context is built for each call from the identity's certificate and key.
  server.presentIn(serverTLS.native_handle());

  asio::io_context io;
  // Port 0 lets the system choose a free port, read back with local_endpoint.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  ssl::stream<tcp::socket> serverSide(io, serverTLS);
  ssl::stream<tcp::socket> clientSide(io, client);
  // Sets the name or address the client checks against the server's certificate.
  EXPECT_TRUE(checkPeerName(clientSide.native_handle(), host));

  // The server accepts one connection and handshakes; its own result is ignored, and only the
  // client's is judged.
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
  // Bounded at 30 s; if the client callback never ran, the result is timed_out.
  io.run_for(std::chrono::seconds(30));
  if (!clientResult) return {asio::error::timed_out, X509_V_OK};
  return {*clientResult, SSL_get_verify_result(clientSide.native_handle())};
}

class TlsTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp creates a unique directory; every file written goes there and TearDown removes it.
    char pattern[] = "/tmp/oxae-tls-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
  }
  void TearDown() override { fs::remove_all(root); }

  // Writes the content byte for byte and returns the full path.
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
    // The previous value is kept so the destructor can restore it, or unset the variable if there
    // was none.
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

// With an empty CA file only the system roots are used; a named file adds its authorities beside
// them.
TEST_F(TlsTrust, CAFileIsTrustedBesideTheSystemRoots) {
  auto systemRoot = identity::authority("system root");
  auto extraCA = identity::authority("local relay CA");
  auto unrelatedCA = identity::authority("unrelated CA");
  auto publicServer = systemRoot.issueServer("public relay");
  auto localServer = extraCA.issueServer("local relay");

  // The system bundle holds only systemRoot, so "system roots" here means that one test authority.
  systemBundle bundle(write("system.pem", systemRoot.certificatePEM()));
  const std::string extra = write("extra.pem", extraCA.certificatePEM());
  const std::string unrelated = write("unrelated.pem", unrelatedCA.certificatePEM());
  // The unrelated authority comes first, so trust in localServer shows every certificate in the
  // file is loaded, not just the first.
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
    // An untrusted server must fail the handshake.
    EXPECT_TRUE(outcome.error);
    // Refused for its chain, not for the name or the protocol.
    EXPECT_EQ(outcome.verifyResult, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY) << outcome.error.message();
  }
}

// altNames uses OpenSSL's subjectAltName form, IP: or DNS:.
TEST_F(TlsTrust, PeerNameIsCheckedAsAnAddressOrAsAName) {
  auto ca = identity::authority("local relay CA");
  auto tls = clientTLSContext(write("ca.pem", ca.certificatePEM()));
  ASSERT_TRUE(tls) << tls.error().text;

  struct row {
    const char* altNames;
    const char* host;
    long refusal;  // X509_V_OK: accepted
  };
  // The form of host picks the check: an address gives an IP mismatch, a name gives a hostname
  // mismatch.
  const row rows[] = {
      {"IP:127.0.0.1", "127.0.0.1", X509_V_OK},
      {"IP:127.0.0.1", "127.0.0.2", X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"IP:127.0.0.1", "localhost", X509_V_ERR_HOSTNAME_MISMATCH},
      {"DNS:localhost", "localhost", X509_V_OK},
      {"DNS:localhost", "127.0.0.1", X509_V_ERR_IP_ADDRESS_MISMATCH},
      // An address is never matched against a DNS name that spells it.
      {"DNS:127.0.0.1", "127.0.0.1", X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"IP:::1", "::1", X509_V_OK},
      {"DNS:relay.example.test", "other.example.test", X509_V_ERR_HOSTNAME_MISMATCH},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.altNames) + " for " + r.host);
    auto server = ca.issueServer("relay", r.altNames);
    auto outcome = handshake(server, *tls, r.host);
    EXPECT_EQ(outcome.verifyResult, r.refusal) << outcome.error.message();
    // The handshake fails exactly when verification is not OK.
    EXPECT_EQ(!outcome.error, r.refusal == X509_V_OK) << outcome.error.message();
  }
}

// Each refusal must name the path and give the reason.
TEST_F(TlsTrust, UnusableCAFileIsRefusedWithItsPath) {
  auto ca = identity::authority("local relay CA");
  const std::string pem = ca.certificatePEM();
  // A directory with a certificate's file name; reading it finds no certificate rather than a
  // missing file.
  fs::create_directory(root / "folder.pem");

  struct row {
    const char* name;
    std::optional<std::string> content;  // none: the file does not exist
    const char* expected;
  };
  // key.pem holds only a private key. good-then-cut shows that one good certificate does not
  // excuse a damaged one after it.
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
    // Rows without content write no file, so missing.pem is absent and folder.pem stays the
    // directory.
    const std::string path = r.content ? write(r.name, *r.content) : (root / r.name).string();
    auto tls = clientTLSContext(path);
    ASSERT_FALSE(tls);
    EXPECT_NE(tls.error().text.find(path), std::string::npos) << tls.error().text;
    EXPECT_NE(tls.error().text.find(r.expected), std::string::npos) << tls.error().text;
  }
}

}  // namespace
}  // namespace oxae
