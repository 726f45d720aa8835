#pragma once
// A private Xvfb for tests and benchmarks, on whatever display number is free.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/helper_process.h"

namespace oxae {

class xvfbServer {
 public:
  // extra: further Xvfb arguments, e.g. {"-extension", "MIT-SHM"}.
  xvfbServer(int width, int height, std::vector<std::string> extra = {});
  ~xvfbServer();
  xvfbServer(const xvfbServer&) = delete;
  xvfbServer& operator=(const xvfbServer&) = delete;

  // ":N", or empty when the server did not start.
  const std::string& display() const { return display_; }
  // The server's process, for measuring what it spends.
  pid_t pid() const { return server_ ? server_->pid() : -1; }

 private:
  std::unique_ptr<helperProcess> server_;
  std::string display_;
};

// True when the program is found on PATH.
bool onPath(const std::string& program);

}  // namespace oxae
