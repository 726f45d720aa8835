#pragma once
// How a later start of the program talks to the bridge that already runs.

#include <optional>
#include <string>

#include "host/launch.h"

namespace oxae {

// The running bridge answers its health route with the same bridge version. Up to 100
// attempts of 1 s, 100 ms apart; the first answer decides.
bool existingReady();

// Hands the hosted-site link state over; every failure is ignored.
void submitHostLink(const std::string& state);

// Hands a phone-engine launch over. Returns the text to show when it was not taken.
std::optional<std::string> submitMobileLink(const launchRequest& request);

}  // namespace oxae
