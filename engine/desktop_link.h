#pragma once
// The desktop link: a website the person at the PC approved in the bridge presents the
// state of its link; the bridge has left a one-time ticket of that name in the state
// folder's "tickets" subfolder ({"created": seconds since 1970, "origin": text}).

#include <filesystem>
#include <functional>
#include <string_view>

namespace oxae {

class desktopLink {
 public:
  using wallClock = std::function<double()>;  // seconds since 1970-01-01 UTC

  // The system clock when now is empty.
  explicit desktopLink(std::filesystem::path stateFolder, wallClock now = {});

  const std::filesystem::path& folder() const { return folder_; }

  // True when state names an unused ticket for exactly this origin, created between 10 s
  // ahead of now and 180 s ago; the ticket is consumed (renamed to ".used", then deleted),
  // so it admits at most once. Every refusal is silent: the website keeps waiting.
  bool redeem(std::string_view state, std::string_view origin) const;

 private:
  std::filesystem::path folder_;
  wallClock now_;
};

}  // namespace oxae
