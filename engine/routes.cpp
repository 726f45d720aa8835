/*
 * Matches request paths against the route table and reads the parts of a request. A pattern is
 * split at "/" once, when it is added. A lookup splits the path the same way and compares it
 * segment by segment: first against the routes made only of fixed segments, then against those
 * with "{name}" segments. So a fixed path wins over a pattern whatever order they were added in.
 */
#include "engine/routes.h"

#include <algorithm>

#include "base/url.h"

namespace oxae {
namespace {

// Keeps empty segments: "/api/apps" gives "", "api", "apps", and "/a/" gives "", "a", "". So "/a/"
// and "/a" differ in segment count and never match each other.
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    segments.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

bool isParameter(std::string_view segment) {
  // At least one character must sit between the braces, so "{}" is treated as a fixed segment.
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// The parameters of path under entry's pattern, or none when the path does not match.
std::optional<std::map<std::string, std::string>> matchPath(const routeEntry& entry,
                                                            const std::vector<std::string>& segments) {
  if (segments.size() != entry.segments.size()) return std::nullopt;
  std::map<std::string, std::string> params;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string& want = entry.segments[i];
    if (isParameter(want)) {
      // A parameter never matches an empty segment: "/ws/" splits to "", "ws", "", which fails
      // against "/ws/{id}".
      if (segments[i].empty()) return std::nullopt;
      // Strips the braces, so "{id}" stores its value under "id".
      params[want.substr(1, want.size() - 2)] = segments[i];
    } else if (want != segments[i]) {
      return std::nullopt;
    }
  }
  return params;
}

bool servesMethod(const routeEntry& entry, std::string_view method) {
  return entry.method == method || (method == "HEAD" && entry.method == "GET");
}

}  // namespace

std::string engineRequest::param(std::string_view name) const {
  auto found = params.find(std::string(name));
  // An empty result means the name is absent, since a matched parameter is never empty.
  return found == params.end() ? std::string() : found->second;
}

std::optional<std::string> engineRequest::query(std::string_view name) const {
  auto mark = http.target.find('?');
  if (mark == std::string::npos) return std::nullopt;
  // Only the text after the first '?' is parsed, and a malformed query hides even the keys that
  // are present.
  auto values = parseQuery(std::string_view(http.target).substr(mark + 1));
  if (!values) return std::nullopt;
  for (const auto& [key, value] : *values) {
    if (key == name) return value;
  }
  return std::nullopt;
}

result<orderedJson> engineRequest::jsonObject() const {
  auto parsed = parseJSON(http.body);
  // Unparseable bodies, arrays and scalars all get the same user text.
  if (!parsed || !parsed->is_object()) return fail("Data permintaan tidak valid.");
  return parsed;
}

void routeTable::add(std::string method, std::string pattern, replyHandler handler, routeOptions options) {
  routeEntry entry{std::move(method), std::move(pattern), options, std::move(handler), {}, true};
  entry.segments = splitPath(entry.pattern);
  // fixed decides which pass of find and isPublic sees the entry.
  entry.fixed = std::none_of(entry.segments.begin(), entry.segments.end(), [](const std::string& s) { return isParameter(s); });
  mutexLock lock(mu_);
  for (auto& existing : entries_) {
    if (existing.method == entry.method && existing.pattern == entry.pattern) {
      // Replacing in place keeps the route's position in the order of adding.
      existing = std::move(entry);
      return;
    }
  }
  entries_.push_back(std::move(entry));
}

routeTable::match routeTable::find(std::string_view method, std::string_view path) const {
  auto segments = splitPath(path);
  match out;
  mutexLock lock(mu_);
  // Fixed paths first, then patterns, each in the order they were added.
  for (bool fixedPass : {true, false}) {
    for (const auto& entry : entries_) {
      if (entry.fixed != fixedPass) continue;
      auto params = matchPath(entry, segments);
      // A path that matches under another method does not end the search; a later route with the
      // same path and the right method can still serve it.
      if (!params || !servesMethod(entry, method)) continue;
      out.entry = &entry;
      out.params = std::move(*params);
      return out;
    }
  }
  return out;
}

bool routeTable::isPublic(std::string_view path) const {
  auto segments = splitPath(path);
  mutexLock lock(mu_);
  // The routes that would serve the path decide: fixed ones when any matches.
  for (bool fixedPass : {true, false}) {
    bool matched = false;
    for (const auto& entry : entries_) {
      if (entry.fixed != fixedPass || !matchPath(entry, segments)) continue;
      if (entry.options.isPublic) return true;
      matched = true;
    }
    // A pass that matched only non-public routes ends the search. Example: with a non-public
    // "/ws/terminal" and a public "/ws/{id}", the path "/ws/terminal" is not public.
    if (matched) return false;
  }
  return false;
}

}  // namespace oxae
