#include "tests/support/xvfb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace oxae {

namespace {

constexpr auto startLimit = std::chrono::seconds(30);

}  // namespace

xvfbServer::xvfbServer(int width, int height, std::vector<std::string> extra) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  // Xvfb takes the first free display number itself (-displayfd) and listens only on the
  // abstract socket of that number: those belong to a network namespace, so servers
  // started at once in different namespaces cannot take each other's socket, as they
  // would in the /tmp/.X11-unix folder all namespaces share. It never resets: a reset when
  // the last client leaves (each xdotool call of a test) drops a client that is connecting
  // just then, a prompt say, and recompiles the keymap every time.
  std::vector<std::string> args{"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-nolisten", "unix",
                                "-noreset", "-screen", "0",
                                std::to_string(width) + "x" + std::to_string(height) + "x24"};
  args.insert(args.end(), extra.begin(), extra.end());
  server_ = helperProcess::start(args, {.keep = {fds[1]}});
  close(fds[1]);
  // The number comes once the server accepts clients; a server that ends first closes
  // the pipe.
  std::string number;
  bool whole = false;
  const auto until = std::chrono::steady_clock::now() + startLimit;
  while (server_ && !whole) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd ready{fds[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char c;
    if (read(fds[0], &c, 1) != 1) break;
    if (c == '\n') {
      whole = true;
    } else {
      number.push_back(c);
    }
  }
  close(fds[0]);
  if (whole && !number.empty()) {
    display_ = ":" + number;
  } else {
    server_.reset();
  }
}

xvfbServer::~xvfbServer() = default;

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string paths = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= paths.size()) {
    std::size_t end = paths.find(':', start);
    if (end == std::string::npos) end = paths.size();
    if (std::filesystem::exists(std::filesystem::path(paths.substr(start, end - start)) / program)) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace oxae
