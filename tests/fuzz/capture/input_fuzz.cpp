// Arbitrary commands, as JSON from a viewer, through validate and encodeInput: the
// encoder must stay defined on anything, and what validate accepts must encode to the
// record counts the actions promise.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "capture/command_json.h"
#include "capture/input.h"

using namespace oxae;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = decodeJSON<command>(text, 16384, jsonMode::lenient);
  if (!parsed) return 0;
  const command& input = *parsed;
  int width = 1 + static_cast<int>(size % 7680);
  auto records = encodeInput(input, width, 1080);
  if (!validate(input)) return 0;
  const std::string& action = input.Action;
  std::size_t want = 0;
  if (action == "move" || action == "relative") want = 1;
  else if (action == "down" || action == "up" || action == "scroll" || action == "scroll_x") want = 2;
  else if (action == "click" || action == "right") want = 3;
  else if (action == "double" || action == "release") want = 5;
  else if (action == "key") want = 2 * keyTable(input.Key).size();
  if (action != "text" && records.size() != want) std::abort();
  if (action == "text" && records.size() > 4 * longestText) std::abort();
  for (const auto& record : records)
    if (record.Kind == inputMouse && (readMouse(record).flags & mouseAbsolute) &&
        (readMouse(record).dx < 0 || readMouse(record).dx > 65535))
      std::abort();
  return 0;
}
