// The bridge process entry.

#include <cstdio>
#include <string>
#include <vector>

#include "base/settings.h"
#include "host/bridge.h"
#include "host/launch.h"
#include "shell/box.h"
#include "shell/native_language.h"

int main(int argc, char** argv) {
  using namespace oxae;
  loadNativeLanguage();
  if (auto loaded = loadSettings(); !loaded) {
    std::fprintf(stderr, "oxae-bridge: %s\n", loaded.error().text.c_str());
    return 2;
  }
  std::vector<std::string> arguments(argv + 1, argv + argc);
  auto request = parseLaunch(arguments);
  if (!request) {
    box(request.error().text, boxIconWarning);
    return 0;
  }
  std::printf("Corvane %s: http://%s\n", corvaneVersion, localHost);
  std::fflush(stdout);
  return 0;
}
