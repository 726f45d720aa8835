#pragma once

#include "base/version.h"

namespace oxae {

// The phone engine's release version, as its health route reports it.
inline constexpr const char* engineReleaseVersion = ombrixVersion;

}  // namespace oxae
