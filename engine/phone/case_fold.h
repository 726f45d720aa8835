#pragma once
// Text compared without regard to case, in every script: Unicode full case folding
// ("Straße" and "STRASSE" fold alike, as do "Ärzte" and "ärzte", "ΣΟΦΊΑ" and "σοφία").

#include <string>
#include <string_view>

namespace oxae {

// The case-folded code points of UTF-8 text (an invalid byte reads as U+FFFD).
std::u32string caseFolded(std::string_view utf8);

// Orders by the folded code points; texts that fold alike are equal.
bool lessFolded(std::string_view a, std::string_view b);

}  // namespace oxae
