#pragma once
// HTTP requests and replies as our handlers see them, free of any library type.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oxae {

using headerList = std::vector<std::pair<std::string, std::string>>;

struct httpRequest {
  std::string method;   // as sent, e.g. "GET"
  std::string target;   // as sent, e.g. "/api/state?x=1"
  std::string path;     // target without its query
  headerList headers;   // in arrival order
  std::string body;
  bool bodyTooLarge = false;  // the body was cut at the server's limit

  // The first value of a header (name matched without regard to letter case).
  std::optional<std::string> header(std::string_view name) const;
  bool hasHeader(std::string_view name) const { return header(name).has_value(); }
};

struct routeReply {
  int status = 200;
  std::string contentType;  // e.g. "application/json"
  std::string body;
  headerList headers;       // further headers
  // Runs once the reply has been written (or failed to be).
  std::function<void()> afterWrite;
};

bool equalFoldASCII(std::string_view a, std::string_view b);

}  // namespace oxae
