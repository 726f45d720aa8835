#pragma once
// Remote input through XTest, with the same meaning as on Windows: the encoded INPUT
// records are played as X events; text goes through spare keycodes that are mapped to
// the wanted characters for the time they are needed.

#include <X11/Xlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "capture/capture_provider.h"
#include "capture/linux/x11_display.h"

namespace oxae {

class x11Input {
 public:
  x11Input() = default;
  // Gives the spare keycodes back their empty mapping.
  ~x11Input();
  x11Input(const x11Input&) = delete;
  x11Input& operator=(const x11Input&) = delete;

  status apply(const command& input);

 private:
  status connect();
  void typeText(const std::string& text);
  void releaseAll();
  void pressKeysym(KeySym keysym, bool down);
  void restoreSpare();

  std::mutex mu_;
  displayHandle display_;
  std::vector<KeyCode> spare_;  // keycodes with no symbols when we connected
  bool spareMapped_ = false;
};

}  // namespace oxae
