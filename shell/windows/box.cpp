#include "shell/box.h"

#include "shell/native_language.h"
#include "shell/windows/wide.h"

namespace oxae {

void box(const std::string& text, unsigned style) {
  std::wstring shown = widen(nativeText(text));
  MessageBoxW(nullptr, shown.c_str(), L"Oxae-bridge", style | MB_OK | MB_SETFOREGROUND | MB_TOPMOST);
}

}  // namespace oxae
