#include "shell/launch_url.h"

#include "base/child_process.h"
#include "base/log.h"

namespace oxae {

void launchURL(const std::string& url) {
  // xdg-open may stay until the browser it starts ends, and the browser must outlive
  // us: setsid -f starts it in a session of its own and returns at once, so all we
  // wait for is that short step. The address is one argument of its own: no shell
  // ever reads it.
  auto child = childProcess::start({"setsid", "-f", "xdg-open", url});
  if (!child || child->wait() != 0) logLine("could not open an address: setsid could not start xdg-open");
}

}  // namespace oxae
