// Starts helpers the way tests do (an X server, a session bus, and a helper that leaves a
// detached daemon behind), prints their process ids on one line and waits to be killed.

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "tests/support/helper_process.h"
#include "tests/support/xvfb_server.h"

using namespace std::chrono_literals;

int main() {
  oxae::xvfbServer screen(320, 240);
  auto bus = oxae::helperProcess::start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
                                        {.talk = true, .quiet = true});
  auto address = bus ? bus->line(20s) : std::nullopt;
  // setsid leaves the helper's session; its parent then ends, so the daemon is orphaned.
  auto detaching = oxae::helperProcess::start(
      {"sh", "-c", "setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $!; exec sleep 600"}, {.talk = true});
  auto daemon = detaching ? detaching->line(10s) : std::nullopt;
  if (screen.display().empty() || !address || !daemon) {
    std::fprintf(stderr, "helpers did not start\n");
    return 1;
  }
  std::printf("%d %d %d %s\n", screen.pid(), bus->pid(), detaching->pid(), daemon->c_str());
  std::fflush(stdout);
  for (;;) pause();
}
