#pragma once
// Native dialogs on Linux come from zenity, one child process per dialog.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace oxae {

// True when a graphical display is there to show dialogs on.
bool hasDisplay();

// A started child process; it can be ended from another thread until it is reaped,
// and never signals a process that merely reused its id.
class childProcess {
 public:
  // Starts the program (looked up in PATH) with its output discarded; none on failure.
  static std::shared_ptr<childProcess> start(const std::vector<std::string>& args);
  ~childProcess();

  // Waits for the end; the exit code, or -1 when it was ended by a signal.
  int wait();
  // Sends SIGTERM unless the process has already been reaped.
  void terminate();

 private:
  explicit childProcess(pid_t pid) : pid_(pid) {}

  std::mutex mu_;
  pid_t pid_;
  bool reaped_ = false;
  int code_ = -1;
};

// Runs zenity to the end; its exit code, or -1 when it could not run.
int runZenity(const std::vector<std::string>& args);

}  // namespace oxae
