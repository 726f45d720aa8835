#pragma once
// A scripted HTTPS server on a free loopback port for tests of our HTTPS clients: its
// certificate (for 127.0.0.1) is issued at start by a throwaway CA, whose PEM file the
// client is told to trust. Every request is logged; a script decides each answer.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"

namespace oxae::testing {

struct recordedRequest {
  std::string method;
  std::string target;
  headerList headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
};

struct scriptedReply {
  int status = 200;
  headerList headers;  // Content-Length is added
  std::string body;
  // Never answer: the connection stays open, silent, until the server stops.
  bool stall = false;
};

class httpsTestServer {
 public:
  using script = std::function<scriptedReply(const recordedRequest&)>;

  // Throws when the certificates or the listener cannot be made.
  explicit httpsTestServer(script answer = {});
  ~httpsTestServer();
  httpsTestServer(const httpsTestServer&) = delete;
  httpsTestServer& operator=(const httpsTestServer&) = delete;

  // "https://127.0.0.1:PORT"
  std::string origin() const;
  std::uint16_t port() const;
  // The PEM file of the CA that issued the server's certificate.
  const std::string& caFile() const;

  void setScript(script answer);
  std::vector<recordedRequest> requests() const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// A loopback port that nothing listens on (bound once, then released).
std::uint16_t closedPort();

}  // namespace oxae::testing
