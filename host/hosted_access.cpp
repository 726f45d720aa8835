#include "host/hosted_access.h"

namespace oxae {

// The hosted-site routes are not served yet: every request goes to the local routes.
std::optional<routeReply> hostedHTTP(bridge&, const httpRequest&) { return std::nullopt; }

}  // namespace oxae
