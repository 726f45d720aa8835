#pragma once

namespace oxae {

// The phone engine's release version, as its health route reports it.
inline constexpr const char* engineReleaseVersion = "1.31.3";

}  // namespace oxae
