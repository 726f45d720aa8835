/*
 * Gives each message its level word and a space, then passes the whole line to logLine; the three
 * public calls differ only in that word.
 */
#include "engine/engine_log.h"

#include <string>

#include "base/log.h"

namespace oxae {
namespace {

void write(std::string_view level, std::string_view message) {
  std::string line(level);
  line.push_back(' ');
  line.append(message);
  logLine(line);
}

}  // namespace

void logInfo(std::string_view message) { write("INFO", message); }
void logWarning(std::string_view message) { write("WARNING", message); }
void logError(std::string_view message) { write("ERROR", message); }

}  // namespace oxae
