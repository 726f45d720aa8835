/*
 * Checks a request head against the engine's fixed local host and port and finds the token the
 * request supplies. It compares that token with the session secret. It also builds the header sets
 * and the plain, JSON and error replies that the routes and refusals share.
 */
#include "engine/access.h"

#include "base/json.h"
#include "base/url.h"

namespace oxae {

bool acceptedHost(std::string_view host) { return host == "127.0.0.1:8766" || host == "localhost:8766"; }

bool localOrigin(std::string_view origin) {
  return origin.starts_with("http://") && acceptedHost(origin.substr(7));
}

std::string suppliedToken(const httpRequest& request) {
  if (!request.path.starts_with("/ws/")) return request.header("X-Session").value_or("");
  auto mark = request.target.find('?');
  // A path without a query yields no token, and a malformed query is treated the same way.
  if (mark == std::string::npos) return "";
  auto values = parseQuery(std::string_view(request.target).substr(mark + 1));
  if (!values) return "";
  for (const auto& [key, value] : *values) {
    // The first token parameter wins.
    if (key == "token") return value;
  }
  return "";
}

bool sameSecret(std::string_view given, std::string_view secret) {
  // A length mismatch alone marks a difference. The loop still runs over the whole secret and
  // treats missing bytes of given as zero, so given "abc" against secret "abcd" returns false
  // without an early exit.
  unsigned difference = given.size() == secret.size() ? 0 : 1;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    unsigned char other = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    difference |= other ^ static_cast<unsigned char>(secret[i]);
  }
  return difference == 0;
}

void addCorsHeaders(routeReply& reply, const std::string& origin) {
  reply.headers.emplace_back("Access-Control-Allow-Origin", origin);
  reply.headers.emplace_back("Vary", "Origin");
  reply.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  reply.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type, X-Session, X-Phone-Serial");
  reply.headers.emplace_back("Access-Control-Allow-Private-Network", "true");
}

headerList securityHeaders() {
  return {{"Cache-Control", "no-store"},
          {"X-Content-Type-Options", "nosniff"},
          {"X-Frame-Options", "DENY"},
          {"Content-Security-Policy", contentSecurityPolicy}};
}

void addSecurityHeaders(routeReply& reply) {
  for (auto& header : securityHeaders()) reply.headers.push_back(std::move(header));
}

routeReply plainReply(int status, std::string text) {
  return routeReply{status, "text/plain; charset=utf-8", std::move(text), {}, {}};
}

routeReply jsonReply(int status, const std::string& body) {
  return routeReply{status, "application/json; charset=utf-8", body, {}, {}};
}

routeReply errorReply(int status, const std::string& text) {
  // The body is {"error": text}.
  return jsonReply(status, writeJSON(orderedJson{{"error", text}}));
}

}  // namespace oxae
