#pragma once
// The "sedrin:" link grammar and the website origin rule.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json.h"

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

// An https origin: at most 240 bytes, a host, optional port, nothing else, no white space.
bool validOrigin(std::string_view text);

// 64 lower-case hexadecimal characters.
bool validLinkState(std::string_view text);

// None without error: open the engine's website.
result<std::optional<linkRequest>> parseLink(std::string_view link);

}  // namespace oxae
