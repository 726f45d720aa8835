// Any request, however malformed, gets an answer from the local or hosted-site routes:
// no crash, no hang, never a token-guarded success without the token. Nobody approves the
// website here (its approval is unset), so no site token can ever exist.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/bridge.h"
#include "host/local_service.h"

namespace {
// Splits the input into method, path, a few headers and a body at NUL bytes.
oxae::httpRequest requestFrom(const std::string& input) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= input.size() && parts.size() < 7; ++i) {
    if (i == input.size() || input[i] == '\0') {
      parts.push_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.resize(7);
  oxae::httpRequest request;
  request.method = parts[0];
  request.target = parts[1];
  request.path = parts[1].substr(0, parts[1].find('?'));
  request.headers = {{"Host", parts[2].empty() ? "127.0.0.1:8876" : parts[2]},
                     {"Content-Type", parts[3]},
                     {"Origin", parts[4]}};
  if (parts[4].empty()) request.headers.pop_back();
  request.body = parts[6] + (start < input.size() ? input.substr(start) : "");
  return request;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto owner = [] {
    auto made = oxae::newBridge();
    made->windows = false;  // nothing may start a real session here
    return made;
  }();
  std::string input(reinterpret_cast<const char*>(data), size);
  auto request = requestFrom(input);
  auto reply = oxae::serveHTTP(*owner, request);
  if (reply.status < 200 || reply.status > 599) std::abort();
  bool guarded = request.path.starts_with("/api/") && request.path != "/api/health";
  if (guarded && reply.status == 200) std::abort();  // no token was ever sent
  if (request.path.starts_with("/web-api/") && reply.status == 200) std::abort();
  return 0;
}
