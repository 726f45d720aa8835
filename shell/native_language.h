#pragma once
// The native UI language: texts are written in Indonesian and shown in English unless
// the stored choice is Indonesian.

#include <string>
#include <string_view>

#include "base/error.h"

namespace oxae {

// Reads LOCALAPPDATA/Oxa-bridge/language.json once at start; anything but "en" or
// "id" as a JSON string is ignored.
void loadNativeLanguage();
// Stores "en" or "id" (owner-only) and then uses it.
status saveNativeLanguage(const std::string& code);
// "en" or "id"; "en" while nothing is set.
std::string nativeLanguage();
// The text in the current native language.
std::string nativeText(std::string_view text);

}  // namespace oxae
