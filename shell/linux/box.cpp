#include "shell/box.h"

#include <cstdio>

#include "shell/linux/zenity.h"
#include "shell/native_language.h"

namespace oxae {

// The text always goes to standard error, so a run without a display still tells the
// user; with a display zenity shows it too.
void box(const std::string& text, unsigned style) {
  std::string shown = nativeText(text);
  std::fprintf(stderr, "Oxae-bridge: %s\n", shown.c_str());
  if (!hasDisplay()) return;
  std::string kind = style == boxIconError ? "--error" : style == boxIconWarning ? "--warning" : "--info";
  runZenity({"zenity", kind, "--title=Oxae-bridge", "--no-markup", "--text=" + shown});
}

}  // namespace oxae
