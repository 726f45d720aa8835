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

}  // namespace

void displayCloser::operator()(Display* display) const {
  if (!display) return;
  XCloseDisplay(display);
  std::lock_guard lock(errorsMu);
  errors.erase(display);
}

result<displayHandle> openDisplay() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    previous = XSetErrorHandler(recordError);
  });
  Display* display = XOpenDisplay(nullptr);
  if (!display) return fail("screen DC");
  std::lock_guard lock(errorsMu);
  errors[display] = 0;
  return displayHandle(display);
}

int takeDisplayError(Display* display) {
  XSync(display, False);
  std::lock_guard lock(errorsMu);
  int code = errors[display];
  errors[display] = 0;
  return code;
}

result<frameSize> rootSize(Display* display) {
  Window root = DefaultRootWindow(display), parent;
  int x, y;
  unsigned width = 0, height = 0, border, depth;
  if (!XGetGeometry(display, root, &parent, &x, &y, &width, &height, &border, &depth)) return fail("screen size");
  return frameSize{static_cast<int>(width), static_cast<int>(height)};
}

}  // namespace oxae
