#pragma once
// The native message box titled "Oxae-bridge"; its text passes through nativeText.

#include <string>

namespace oxae {

inline constexpr unsigned boxIconError = 16;    // MB_ICONERROR
inline constexpr unsigned boxIconWarning = 48;  // MB_ICONWARNING
inline constexpr unsigned boxIconInformation = 64;  // MB_ICONINFORMATION

// Shows the message and waits until it is closed.
void box(const std::string& text, unsigned style);

}  // namespace oxae
