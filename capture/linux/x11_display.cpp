#include "capture/linux/x11_display.h"

#include <map>
#include <mutex>

namespace oxae {
namespace {

// Errors on our own connections are recorded per connection; those of any other X
// user in the process go to the handler that was there before ours.
std::mutex errorsMu;
std::map<Display*, int> errors;
XErrorHandler previous = nullptr;
XIOErrorHandler previousIO = nullptr;

bool ours(Display* display) {
  std::lock_guard lock(errorsMu);
  return errors.contains(display);
}

int recordError(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(errorsMu);
    auto found = errors.find(display);
    if (found != errors.end()) {
      if (found->second == 0) found->second = event->error_code;
      return 0;
    }
  }
  return previous ? previous(display, event) : 0;
}

// A lost connection (the X server ended or went away) would by default end the whole
// process from whichever thread noticed it. On our connections the call that noticed
// fails instead, and every later check reports the loss.
int quietOnLoss(Display* display) {
  if (ours(display)) return 0;
  return previousIO ? previousIO(display) : 0;
}

void keepRunning(Display* display, void*) {
  std::lock_guard lock(errorsMu);
  auto found = errors.find(display);
  if (found != errors.end()) found->second = displayConnectionLost;
}

}  // namespace

void closeDisplay(Display* display) {
  if (!display) return;
  XCloseDisplay(display);
  std::lock_guard lock(errorsMu);
  errors.erase(display);
}

result<displayHandle> openDisplay() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    previous = XSetErrorHandler(recordError);
    previousIO = XSetIOErrorHandler(quietOnLoss);
  });
  Display* display = XOpenDisplay(nullptr);
  if (!display) return fail("screen DC");
  {
    std::lock_guard lock(errorsMu);
    errors[display] = 0;
  }
  XSetIOErrorExitHandler(display, keepRunning, nullptr);
  return displayHandle(display);
}

int takeDisplayError(Display* display) {
  if (displayLost(display)) return displayConnectionLost;
  XSync(display, False);
  std::lock_guard lock(errorsMu);
  int& recorded = errors[display];
  int code = recorded;
  if (code != displayConnectionLost) recorded = 0;
  return code;
}

bool displayLost(Display* display) {
  std::lock_guard lock(errorsMu);
  auto found = errors.find(display);
  return found != errors.end() && found->second == displayConnectionLost;
}

result<frameSize> rootSize(Display* display) {
  Window root = DefaultRootWindow(display), parent;
  int x, y;
  unsigned width = 0, height = 0, border, depth;
  if (!XGetGeometry(display, root, &parent, &x, &y, &width, &height, &border, &depth)) return fail("screen size");
  return frameSize{static_cast<int>(width), static_cast<int>(height)};
}

}  // namespace oxae
