#pragma once
// The sharing state: a flat map of immutable texts, booleans and integers.

#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace oxae {

using stateValue = std::variant<std::string, bool, std::int64_t>;
using stateMap = std::map<std::string, stateValue>;

}  // namespace oxae
