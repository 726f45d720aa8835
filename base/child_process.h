#pragma once
// Programs we start: fire-and-forget children (childProcess, Linux) and captured runs
// whose output we read (runCaptured, Linux and Windows).

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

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

// What a captured run left behind.
struct capturedRun {
  int exitCode = -1;  // -1 when it was ended by a signal
  std::string out;
  std::string err;
};

// The errors of a captured run that callers tell apart (besides the context's own
// "context canceled" and "context deadline exceeded").
inline constexpr const char* timeLimitText = "child process: time limit reached";
inline constexpr const char* outputCapText = "child process: output too large";

inline constexpr std::size_t defaultOutputCap = std::size_t{16} << 20;

inline bool isTimeLimit(const error& failure) { return failure.text == timeLimitText; }

// Runs the program (looked up in PATH; args[0] may also be a path) to its end with input
// on its standard input, and returns its exit code and both output streams. A run that
// outlives timeLimit ends with timeLimitText, one whose context ends first with the
// context's error, one that writes more than outputCap bytes to either stream with
// outputCapText: each of them kills the child (and, on Linux, its process group) before
// returning. The child holds no descriptor or handle of ours beyond its three pipes,
// gets the environment of this process and, on Windows, no console window.
//
// Output a descendant still writes after the child itself has ended is not waited for.
result<capturedRun> runCaptured(const std::vector<std::string>& args, std::string_view input,
                                std::chrono::milliseconds timeLimit, const contextPtr& ctx = context::background(),
                                std::size_t outputCap = defaultOutputCap);

}  // namespace oxae
