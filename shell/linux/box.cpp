#include "shell/box.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "shell/native_language.h"

extern char** environ;

namespace oxae {

// The text always goes to standard error, so a run without a display still tells the
// user; with a display zenity shows it too.
void box(const std::string& text, unsigned style) {
  std::string shown = nativeText(text);
  std::fprintf(stderr, "Oxae-bridge: %s\n", shown.c_str());
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return;
  std::string kind = style == boxIconError ? "--error" : style == boxIconWarning ? "--warning" : "--info";
  std::vector<std::string> args{"zenity", kind, "--title=Oxae-bridge", "--no-markup", "--text=" + shown};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawnp(&child, "zenity", nullptr, nullptr, argv.data(), environ) != 0) return;
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace oxae
