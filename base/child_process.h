#pragma once
// Programs we start: a small wrapper over posix_spawn (Linux only for now).

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace oxae {

// A started child process; it can be ended from another thread until it is reaped,
// and never signals a process that merely reused its id.
//
// The child starts clean whatever this process has set up: an empty signal mask, the
// default action for every signal, no descriptors beyond 0-2 (the listening port and
// the log stay ours) and its output discarded.
class childProcess {
 public:
  // Starts the program (looked up in PATH); none when it cannot be started.
  static std::shared_ptr<childProcess> start(const std::vector<std::string>& args);
  ~childProcess();

  childProcess(const childProcess&) = delete;
  childProcess& operator=(const childProcess&) = delete;

  int id() const { return pid_; }
  // Waits for the end; the exit code, or -1 when it was ended by a signal.
  int wait();
  // Sends SIGTERM unless the process has already been reaped.
  void terminate();

 private:
  explicit childProcess(int pid) : pid_(pid) {}

  std::mutex mu_;
  int pid_;
  bool reaped_ = false;
  int code_ = -1;
};

}  // namespace oxae
