#pragma once
// What one start of the program asks for, read from its arguments.

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "mobile/link.h"

namespace oxae {

struct launchRequest {
  std::string module;  // "background", "mirror" or "mobile"
  std::string state;   // "mirror": the hosted-site link state, or empty
  std::optional<linkRequest> mobileLink;
};

result<launchRequest> parseLaunch(const std::vector<std::string>& arguments);

struct protocolStateResult {
  std::string state;
  bool accepted = false;
};

// Validates a "corvane:" link and returns its state (empty when it has no query).
protocolStateResult protocolState(const std::string& link);

}  // namespace oxae
