#include "shell/launch_url.h"

#include <thread>

#include "shell/linux/zenity.h"

namespace oxae {

void launchURL(const std::string& url) {
  // The address is one argument of its own: no shell ever reads it.
  auto child = childProcess::start({"xdg-open", url});
  if (!child) return;
  // xdg-open may stay until the browser ends; reap it away from the caller.
  std::thread([child] { child->wait(); }).detach();
}

}  // namespace oxae
