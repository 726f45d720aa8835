#include "shell/linux/zenity.h"

#include <cstdlib>

namespace oxae {

bool hasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

int runZenity(const std::vector<std::string>& args) {
  auto child = childProcess::start(args);
  if (!child) return -1;
  return child->wait();
}

}  // namespace oxae
