#pragma once
// The engine's route table: method, path or path pattern, whether the route needs the
// session token, and the largest body it takes. Features add their routes through
// engine::route / engine::routeRaw (engine/engine.h) before the engine starts.
//
// A pattern is a path whose segments may be "{name}": such a segment matches any one
// non-empty segment, reachable afterwards as request.param("name"). A path made only of
// fixed segments wins over a pattern ("/ws/terminal" before "/ws/{id}").

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/thread_safety.h"

namespace oxae {

inline constexpr std::size_t defaultBodyLimit = 8192;

// One request as a route sees it, after the access layer has let it through.
struct engineRequest {
  const httpRequest& http;
  std::string origin;  // the Origin header; empty when none was sent
  bool external = false;  // sent by an admitted website rather than the local page
  std::map<std::string, std::string> params;  // the "{name}" segments of the route's pattern

  // A "{name}" segment of the path; empty when the pattern has none of that name.
  std::string param(std::string_view name) const;
  // The first value of a query parameter; none when absent or when the query is malformed.
  std::optional<std::string> query(std::string_view name) const;
  // The body as one JSON object; a body that is not one is refused with a user text.
  result<orderedJson> jsonObject() const;
};

// A route answering JSON: the value is sent with status 200. A failure is a refusal whose
// text the user sees (400 {"error": text}).
using jsonHandler = std::function<result<orderedJson>(const engineRequest&)>;
// A route building its own answer (files, other statuses). Same refusal rule.
using replyHandler = std::function<result<routeReply>(const engineRequest&)>;

struct routeOptions {
  bool isPublic = false;  // served without the session token
  std::size_t bodyLimit = defaultBodyLimit;  // larger bodies are answered 413
};

struct routeEntry {
  std::string method;
  std::string pattern;
  routeOptions options;
  replyHandler handler;
  std::vector<std::string> segments;  // the pattern split at "/"
  bool fixed = true;                  // no "{name}" segment
};

class routeTable {
 public:
  // Adds a route; a second route with the same method and pattern replaces the first.
  // Routes are added before the engine starts serving.
  void add(std::string method, std::string pattern, replyHandler handler, routeOptions options);

  struct match {
    const routeEntry* entry = nullptr;  // none when no route serves this method and path
    std::map<std::string, std::string> params;
  };
  // HEAD requests are served by GET routes.
  match find(std::string_view method, std::string_view path) const;
  // True when a public route serves this path (for any method).
  bool isPublic(std::string_view path) const;

 private:
  mutable mutex mu_;
  // A deque keeps entries in place, so a match stays valid while routes are added.
  std::deque<routeEntry> entries_ GUARDED_BY(mu_);
};

}  // namespace oxae
