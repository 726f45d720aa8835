#pragma once
// A helper program of a test (an X server, a message bus, a sound server, a test window)
// run under oxae-helper-guard, so that it and everything it starts end with the test
// process, even when CTest kills that process for running over its time limit.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace oxae {

struct helperOptions {
  // Standard input and output are pipes of ours (send, line).
  bool talk = false;
  // Its output goes nowhere: standard error, and standard output unless talking.
  bool quiet = false;
  // Descriptors of ours the program gets under the same numbers.
  std::vector<int> keep;
};

class helperProcess {
 public:
  // Starts the program (looked up in PATH) with this process's environment; none when
  // it could not be started.
  static std::unique_ptr<helperProcess> start(const std::vector<std::string>& args, helperOptions options = {});
  // Ends the helper (SIGTERM) and what it started, and waits for that.
  ~helperProcess();
  helperProcess(const helperProcess&) = delete;
  helperProcess& operator=(const helperProcess&) = delete;

  // The program's own process, to measure it or to stop and continue it.
  pid_t pid() const { return program_; }
  // Sends the signal to the program itself; its guard reaps it and ends with it.
  void signal(int sig);
  // Waits for the end; the exit code, or -1 when a signal ended it.
  int wait();

  void send(const std::string& line);
  // The next line of output, or none within the time (or at its end).
  std::optional<std::string> line(std::chrono::milliseconds limit);

 private:
  helperProcess() = default;

  pid_t guard_ = -1;
  pid_t program_ = -1;
  bool reaped_ = false;
  int code_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffered_;
};

}  // namespace oxae
