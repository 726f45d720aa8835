#pragma once
// The "sedrin:" link grammar. The website origin rule and the state's form are
// base/website_link.h's, shared with the engine that redeems the link.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json.h"
#include "base/website_link.h"

namespace oxae {

struct linkRequest {
  std::string Origin;
  std::string State;

  // The canonical link: "sedrin://connect?origin=...&state=...".
  std::string URI() const;
};

template <>
struct jsonRecord<linkRequest> {
  static constexpr auto fields =
      std::make_tuple(jsonField("origin", &linkRequest::Origin), jsonField("state", &linkRequest::State));
};

// None without error: open the engine's website.
result<std::optional<linkRequest>> parseLink(std::string_view link);

}  // namespace oxae
