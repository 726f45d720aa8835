// The bridge process entry.

#include <cstdio>
#include <string>
#include <vector>

#include "base/settings.h"
#include "host/process.h"

int main(int argc, char** argv) {
  // Settings must load before anything else runs; a failure prints its text to standard error and
  // the process exits with status 2.
  if (auto loaded = oxae::loadSettings(); !loaded) {
    std::fprintf(stderr, "oxae-bridge: %s\n", loaded.error().text.c_str());
    return 2;
  }
  return oxae::platformMain(std::vector<std::string>(argv + 1, argv + argc));
}
