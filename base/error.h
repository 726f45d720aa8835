#pragma once
// The error value every fallible operation returns: its text is what the user is shown.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace oxae {

struct error {
  std::string text;
  int status = 0;       // an HTTP status, when the failure came from a web API
  long long code = 0;   // the remote service's own error code, when it gave one
  // The remote service whose refusal status and code describe (a literal such as
  // "cloudflare"); empty for every other failure, so callers test it before reading them.
  std::string_view refusedBy;

  error() = default;
  explicit error(std::string message) : text(std::move(message)) {}
  error(std::string message, int httpStatus, long long remoteCode)
      : text(std::move(message)), status(httpStatus), code(remoteCode) {}
};

template <class T>
using result = std::expected<T, error>;

using status = std::expected<void, error>;

inline std::unexpected<error> fail(std::string message) {
  return std::unexpected<error>(error(std::move(message)));
}

}  // namespace oxae
