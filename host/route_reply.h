#pragma once
// What a route of the local service answers, independent of the HTTP library.

#include <string>
#include <utility>
#include <vector>

namespace oxae {

struct routeReply {
  int status = 200;
  std::string contentType;  // e.g. "application/json; charset=utf-8"
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
};

}  // namespace oxae
