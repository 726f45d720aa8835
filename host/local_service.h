#pragma once
// The bridge's HTTP handler: security headers, Host/Origin checks, the phone-engine
// hand-off, health, the token-guarded "/api/" routes and the embedded page.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"

namespace oxae {

class bridge;

inline constexpr std::size_t bodyLimit = 16384;
inline constexpr const char* invalidRequestText = "Permintaan tidak valid";

routeReply serveHTTP(bridge& owner, const httpRequest& request);

// The bridge's own host, or the same with "localhost" for its first "127.0.0.1".
bool hostAccepted(const bridge& owner, const std::string& host);

// Strict JSON of at most 16384 bytes into target; every failure is "Permintaan tidak valid".
template <class T>
status decodeBody(const httpRequest& request, T& target) {
  if (request.bodyTooLarge || request.body.size() > bodyLimit) return fail(invalidRequestText);
  auto decoded = decodeJSON<T>(request.body, bodyLimit, jsonMode::strict);
  if (!decoded) return fail(invalidRequestText);
  target = std::move(*decoded);
  return {};
}

// JSON reply: "application/json", the value and a line feed.
routeReply writeResponse(int status, const orderedJson& value);
routeReply writeResponse(int status, const json& value);
routeReply errorResponse(int status, const std::string& text);
routeReply plainError(int status, const std::string& text);

// The embedded page files, by name.
std::optional<std::string_view> localAsset(std::string_view name);

}  // namespace oxae
