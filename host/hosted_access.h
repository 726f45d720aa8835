#pragma once
// Access for the public site: offered every request before the local routes.

#include <optional>

#include "base/http.h"

namespace oxae {

class bridge;

// The reply when the request belongs to the hosted-site routes; none otherwise.
std::optional<routeReply> hostedHTTP(bridge& owner, const httpRequest& request);

}  // namespace oxae
