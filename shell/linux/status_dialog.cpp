#include "shell/status_dialog.h"

#include <cstdio>

#include "shell/linux/zenity.h"
#include "shell/native_language.h"

namespace oxae {

void showStatusDialog(const std::string& logPath, std::span<const std::uint8_t>) {
  std::string text = statusDialogText(logPath);
  if (!hasDisplay()) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return;
  }
  int shown = runZenity({"zenity", "--info", "--no-markup", "--title=" + nativeText("Tentang Oxae-bridge"),
                         "--text=" + text});
  if (shown < 0) std::fprintf(stderr, "%s\n", text.c_str());
}

}  // namespace oxae
