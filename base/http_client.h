#pragma once
// A plain HTTP/1.1 client for loopback calls between our own processes.

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/http.h"

namespace oxae {

struct httpResult {
  int status = 0;
  std::string body;
  headerList headers;  // in arrival order
};

// One request to http://host:port/path, host an IP address; the whole exchange must finish
// within timeout. Runs on the shared network pool, so never call it from a pool thread.
// The response body is read up to bodyLimit bytes.
result<httpResult> httpCall(const std::string& method, const std::string& host, std::uint16_t port,
                            const std::string& path, const headerList& headers, const std::string& body,
                            std::chrono::milliseconds timeout, std::size_t bodyLimit = 1 << 20);

}  // namespace oxae
