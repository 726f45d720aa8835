/*
 * Decides whether an ADB program offers pairing by running its help command and scanning both its
 * output streams, line by line, for a line that begins with the pair command.
 */
#include "base/adb_pair.h"

#include <chrono>
#include <string>

#include "base/child_process.h"

namespace oxae {

bool helpListsPair(std::string_view help) {
  std::size_t start = 0;
  // Using <= lets the piece after the last newline be scanned too, even when it is empty.
  while (start <= help.size()) {
    auto end = help.find('\n', start);
    if (end == std::string_view::npos) end = help.size();
    auto line = help.substr(start, end - start);
    const auto space = " \t\r\n\v\f";
    auto first = line.find_first_not_of(space);
    line = first == std::string_view::npos ? std::string_view() : line.substr(first, line.find_last_not_of(space) - first + 1);
    // A trimmed "pair" or "pair <args>" counts, but "pairing" or "paired" does not, because the
    // fifth character must be a space or a tab.
    if (line.starts_with("pair") && (line.size() == 4 || line[4] == ' ' || line[4] == '\t')) return true;
    start = end + 1;
  }
  return false;
}

bool adbCanPair([[maybe_unused]] const std::filesystem::path& adb) {
#ifdef _WIN32
  return true;
#else
  auto text = adb.u8string();
  auto help = runCaptured({std::string(text.begin(), text.end()), "help"}, "", std::chrono::seconds(5));
  return help && (helpListsPair(help->out) || helpListsPair(help->err));
#endif
}

}  // namespace oxae
