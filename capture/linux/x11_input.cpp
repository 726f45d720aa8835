#include "capture/linux/x11_input.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "capture/input.h"

namespace oxae {
namespace {

constexpr std::size_t spareWanted = 16;

KeySym virtualKeySym(std::uint16_t vk) {
  switch (vk) {
    case 8: return XK_BackSpace;
    case 9: return XK_Tab;
    case 13: return XK_Return;
    case 16: return XK_Shift_L;
    case 17: return XK_Control_L;
    case 18: return XK_Alt_L;
    case 27: return XK_Escape;
    case 35: return XK_End;
    case 36: return XK_Home;
    case 37: return XK_Left;
    case 38: return XK_Up;
    case 39: return XK_Right;
    case 40: return XK_Down;
    case 46: return XK_Delete;
    case 91: return XK_Super_L;
    default:
      if ((vk >= 'A' && vk <= 'Z') || (vk >= '0' && vk <= '9')) return vk + ((vk >= 'A') ? 'a' - 'A' : 0);
      return NoSymbol;
  }
}

KeySym textKeySym(char32_t point) {
  switch (point) {
    case '\n':
    case '\r': return XK_Return;
    case '\t': return XK_Tab;
    case '\b': return XK_BackSpace;
    default: break;
  }
  // Latin-1 keysyms are the code points themselves; everything else has the Unicode
  // keysym range.
  if ((point >= 0x20 && point <= 0x7E) || (point >= 0xA0 && point <= 0xFF)) return point;
  return 0x01000000 | point;
}

bool isModifier(KeySym keysym) {
  switch (keysym) {
    case XK_Shift_L: case XK_Shift_R: case XK_Control_L: case XK_Control_R: case XK_Alt_L: case XK_Alt_R:
    case XK_Meta_L: case XK_Meta_R: case XK_Super_L: case XK_Super_R: case XK_ISO_Level3_Shift:
      return true;
    default:
      return false;
  }
}

}  // namespace

x11Input::~x11Input() {
  std::lock_guard lock(mu_);
  if (display_ && spareMapped_) {
    restoreSpare();
    XSync(display_.get(), False);
  }
}

status x11Input::connect() {
  if (display_) return {};
  auto opened = openDisplay();
  if (!opened) return std::unexpected(opened.error());
  int event, error, major, minor;
  if (!XTestQueryExtension(opened->get(), &event, &error, &major, &minor)) return fail("XTest unavailable");
  Display* display = opened->get();
  int low = 0, high = 0;
  XDisplayKeycodes(display, &low, &high);
  int perCode = 0;
  KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(low), high - low + 1, &perCode);
  spare_.clear();
  if (map) {
    for (int code = high; code >= low && spare_.size() < spareWanted; --code) {
      const KeySym* syms = map + static_cast<std::ptrdiff_t>(code - low) * perCode;
      if (std::all_of(syms, syms + perCode, [](KeySym s) { return s == NoSymbol; }))
        spare_.push_back(static_cast<KeyCode>(code));
    }
    XFree(map);
  }
  display_ = std::move(*opened);
  return {};
}

void x11Input::restoreSpare() {
  KeySym none[2] = {NoSymbol, NoSymbol};
  for (KeyCode code : spare_) XChangeKeyboardMapping(display_.get(), code, 2, none, 1);
  spareMapped_ = false;
}

void x11Input::pressKeysym(KeySym keysym, bool down) {
  Display* display = display_.get();
  KeyCode code = XKeysymToKeycode(display, keysym);
  if (code == 0) {
    if (spare_.empty()) return;
    // Keys the keymap lacks (Super on a bare server) borrow the last spare keycode.
    code = spare_.back();
    KeySym both[2] = {keysym, keysym};
    XChangeKeyboardMapping(display, code, 2, both, 1);
    XSync(display, False);
    spareMapped_ = true;
  }
  XTestFakeKeyEvent(display, code, down, CurrentTime);
}

void x11Input::typeText(const std::string& text) {
  Display* display = display_.get();
  std::vector<char32_t> points = codePoints(text);
  std::size_t next = 0;
  bool first = true;
  while (next < points.size() && !spare_.empty()) {
    // Map up to one keycode per distinct character of the next stretch of text, type
    // that stretch, and move on. A client reads the new mapping when it handles the
    // key, so a later remap of the same keycodes waits a moment.
    if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    first = false;
    std::vector<KeySym> assigned;
    std::size_t end = next;
    for (; end < points.size(); ++end) {
      KeySym keysym = textKeySym(points[end]);
      if (std::find(assigned.begin(), assigned.end(), keysym) != assigned.end()) continue;
      if (assigned.size() == spare_.size()) break;
      assigned.push_back(keysym);
    }
    for (std::size_t i = 0; i < assigned.size(); ++i) {
      KeySym both[2] = {assigned[i], assigned[i]};
      XChangeKeyboardMapping(display, spare_[i], 2, both, 1);
    }
    spareMapped_ = true;
    XSync(display, False);
    for (std::size_t i = next; i < end; ++i) {
      auto slot = std::find(assigned.begin(), assigned.end(), textKeySym(points[i])) - assigned.begin();
      XTestFakeKeyEvent(display, spare_[static_cast<std::size_t>(slot)], True, CurrentTime);
      XTestFakeKeyEvent(display, spare_[static_cast<std::size_t>(slot)], False, CurrentTime);
    }
    XSync(display, False);
    next = end;
  }
}

void x11Input::releaseAll() {
  Display* display = display_.get();
  Window root = DefaultRootWindow(display), rootBack, child;
  int rootX, rootY, x, y;
  unsigned mask = 0;
  XQueryPointer(display, root, &rootBack, &child, &rootX, &rootY, &x, &y, &mask);
  const unsigned buttons[][2] = {{Button1Mask, 1}, {Button3Mask, 3}, {Button2Mask, 2}};
  for (const auto& [bit, button] : buttons)
    if (mask & bit) XTestFakeButtonEvent(display, button, False, CurrentTime);

  char keys[32];
  XQueryKeymap(display, keys);
  for (int code = 8; code < 256; ++code) {
    if (!(keys[code / 8] & (1 << (code % 8)))) continue;
    if (isModifier(XkbKeycodeToKeysym(display, static_cast<KeyCode>(code), 0, 0)))
      XTestFakeKeyEvent(display, static_cast<unsigned>(code), False, CurrentTime);
  }
}

status x11Input::apply(const command& input) {
  std::lock_guard lock(mu_);
  if (auto connected = connect(); !connected) return connected;
  Display* display = display_.get();
  // Nothing of the keymap can be restored on a server that is gone; the next command
  // connects afresh.
  auto lost = [this] {
    spareMapped_ = false;
    display_.reset();
    return fail("X display lost");
  };
  auto screen = rootSize(display);
  if (!screen) return displayLost(display) ? lost() : std::unexpected(screen.error());

  if (input.Action == "text") {
    typeText(input.Text);
  } else if (input.Action == "release") {
    releaseAll();
  } else {
    for (const inputRecord& record : encodeInput(input, screen->width, screen->height)) {
      if (record.Kind == inputKeyboard) {
        keyFields key = readKey(record);
        KeySym keysym = virtualKeySym(key.virtualKey);
        if (keysym != NoSymbol) pressKeysym(keysym, !(key.flags & keyUp));
        continue;
      }
      mouseFields mouse = readMouse(record);
      if (mouse.flags & mouseMove) {
        if (mouse.flags & mouseAbsolute) {
          // The normalised 0–65535 range spans the whole root, as it spans the
          // primary display on Windows.
          auto scale = [](std::int32_t value, int size) {
            return static_cast<int>(std::clamp<std::int64_t>(std::int64_t(value) * size / 65536, 0, size - 1));
          };
          XTestFakeMotionEvent(display, DefaultScreen(display), scale(mouse.dx, screen->width),
                               scale(mouse.dy, screen->height), CurrentTime);
        } else {
          XTestFakeRelativeMotionEvent(display, mouse.dx, mouse.dy, CurrentTime);
        }
      }
      if (mouse.flags & mouseLeftDown) XTestFakeButtonEvent(display, 1, True, CurrentTime);
      if (mouse.flags & mouseLeftUp) XTestFakeButtonEvent(display, 1, False, CurrentTime);
      if (mouse.flags & mouseRightDown) XTestFakeButtonEvent(display, 3, True, CurrentTime);
      if (mouse.flags & mouseRightUp) XTestFakeButtonEvent(display, 3, False, CurrentTime);
      if (mouse.flags & (mouseWheel | mouseHorizontalWheel)) {
        // X has no wheel amounts, only clicks of buttons 4/5 (vertical) and 6/7
        // (horizontal); positive is forward or right, as on Windows.
        bool horizontal = mouse.flags & mouseHorizontalWheel;
        int steps = mouse.data / wheelDelta;
        unsigned button = horizontal ? (steps > 0 ? 7 : 6) : (steps > 0 ? 4 : 5);
        for (int i = 0; i < std::min(std::abs(steps), 100); ++i) {
          XTestFakeButtonEvent(display, button, True, CurrentTime);
          XTestFakeButtonEvent(display, button, False, CurrentTime);
        }
      }
    }
  }
  if (int code = takeDisplayError(display); code != 0) {
    if (code == displayConnectionLost) return lost();
    return fail("X input rejected: error " + std::to_string(code));
  }
  return {};
}

}  // namespace oxae
