#pragma once
// Access for the public site: offered every request before the local routes.

#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/http.h"

namespace oxae {

class bridge;

// Hosted-site tickets and tokens; for now only the website approval it will ask.
struct hostedAccess {
  std::function<bool(const contextPtr&, const std::string&)> approve;
};

// The reply when the request belongs to the hosted-site routes; none otherwise.
std::optional<routeReply> hostedHTTP(bridge& owner, const httpRequest& request);

}  // namespace oxae
