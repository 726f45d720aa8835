#include "shell/box.h"

#include "shell/native_language.h"
#include "shell/windows/wide.h"

namespace oxae {

void box(const std::string& text, unsigned style) {
  wide shown(nativeText(text));
  MessageBoxW(nullptr, shown.get(), L"Oxae-bridge", style);
}

}  // namespace oxae
