// Captured runs against real tiny shell commands: what goes in and out of the pipes,
// and that a run over its time, cancelled or too talkative leaves no process behind.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "base/child_process.h"

namespace oxae {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// Whether the process is gone (not even a zombie of ours), waiting up to a few seconds
// for init to reap an orphan.
bool gone(pid_t pid) {
  const auto until = clock::now() + 5s;
  while (clock::now() < until) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

pid_t pidIn(const std::string& text) {
  try {
    return static_cast<pid_t>(std::stol(text));
  } catch (...) {
    return 0;
  }
}

TEST(CapturedRun, SeparatesTheStreamsAndKeepsTheExitCode) {
  auto run = runCaptured({"sh", "-c", "printf 'to out'; printf 'to err' >&2; exit 3"}, "", 20s);
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->out, "to out");
  EXPECT_EQ(run->err, "to err");
  EXPECT_EQ(run->exitCode, 3);

  auto signalled = runCaptured({"sh", "-c", "kill -9 $$"}, "", 20s);
  ASSERT_TRUE(signalled);
  EXPECT_EQ(signalled->exitCode, -1);
}

TEST(CapturedRun, DeliversStandardInputWhileReadingOutput) {
  // More than any pipe buffer in both directions: the child echoes while we still write.
  std::string input;
  for (int i = 0; input.size() < (3u << 20); ++i) input += "line " + std::to_string(i) + "\n";
  auto run = runCaptured({"cat"}, input, 60s);
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->exitCode, 0);
  EXPECT_EQ(run->out.size(), input.size());
  EXPECT_TRUE(run->out == input);

  auto line = runCaptured({"sh", "-c", "read code; printf '%s' \"$code\""}, "123456\n", 20s);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->out, "123456");

  auto none = runCaptured({"sh", "-c", "cat; echo end"}, "", 20s);
  ASSERT_TRUE(none) << "empty input is an immediate end of file";
  EXPECT_EQ(none->out, "end\n");
}

TEST(CapturedRun, AChildThatIgnoresItsInputDoesNotEndUs) {
  const std::string input(4u << 20, 'x');
  auto run = runCaptured({"sh", "-c", "exec 0<&-; echo closed"}, input, 20s);
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->out, "closed\n");
  EXPECT_EQ(run->exitCode, 0);
}

TEST(CapturedRun, TimeLimitLeavesNoProcessBehind) {
  // The pids travel through a file: a run that fails returns no output.
  char pattern[] = "/tmp/oxae-run-XXXXXX";
  int fd = ::mkstemp(pattern);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string file = pattern;
  const auto started = clock::now();
  auto run = runCaptured({"sh", "-c", "sleep 60 & echo $$ $! >\"$1\"; wait", "sh", file}, "", 2s);
  EXPECT_LT(clock::now() - started, 30s);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().text, timeLimitText);
  EXPECT_TRUE(isTimeLimit(run.error()));
  auto written = runCaptured({"cat", file}, "", 20s);
  ::unlink(file.c_str());
  ASSERT_TRUE(written);
  const auto space = written->out.find(' ');
  ASSERT_NE(space, std::string::npos) << written->out;
  const pid_t shell = pidIn(written->out.substr(0, space));
  const pid_t sleeper = pidIn(written->out.substr(space + 1));
  ASSERT_GT(shell, 0);
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(gone(shell)) << "the shell still runs";
  EXPECT_TRUE(gone(sleeper)) << "the sleep it started still runs";
}

TEST(CapturedRun, CancellingTheContextEndsTheRun) {
  auto ctx = context::withCancel(context::background());
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx->cancel();
  });
  const auto started = clock::now();
  auto run = runCaptured({"sleep", "60"}, "", 60s, ctx);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().text, canceledText);
  EXPECT_LT(clock::now() - started, 30s);

  auto already = context::withCancel(context::background());
  already->cancel();
  auto refused = runCaptured({"sleep", "60"}, "", 60s, already);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, canceledText);
}

TEST(CapturedRun, OutputBeyondTheCapEndsTheRun) {
  auto run = runCaptured({"sh", "-c", "head -c 300000 /dev/zero; sleep 60"}, "", 60s, context::background(), 100000);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().text, outputCapText);

  auto err = runCaptured({"sh", "-c", "head -c 300000 /dev/zero >&2"}, "", 60s, context::background(), 100000);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text, outputCapText);

  auto exact = runCaptured({"head", "-c", "100000", "/dev/zero"}, "", 60s, context::background(), 100000);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->out.size(), 100000u);
}

TEST(CapturedRun, EndsWithTheChildEvenWhenADescendantHoldsTheOutput) {
  const auto started = clock::now();
  auto run = runCaptured({"sh", "-c", "sleep 60 & echo $!"}, "", 60s);
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_LT(clock::now() - started, 30s);
  const pid_t sleeper = pidIn(run->out);
  ASSERT_GT(sleeper, 0);
  EXPECT_EQ(::kill(sleeper, SIGKILL), 0) << "the descendant lives on, as a daemon would";
}

TEST(CapturedRun, TheChildHoldsOnlyItsThreeStreams) {
  // Like Asio's sockets: open without close-on-exec, on a number no shell uses itself.
  int plain = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(plain, 0);
  ASSERT_EQ(::dup2(plain, 50), 50);
  ::close(plain);
  // ls lists the shell's table: a glob in the shell itself would show its own directory.
  auto run = runCaptured({"sh", "-c", "ls /proc/$$/fd"}, "", 20s);
  ::close(50);
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->out, "0\n1\n2\n");
}

TEST(CapturedRun, TheChildStartsWithCleanSignals) {
  // Our threads block the termination signals for a watcher of their own and ignore
  // SIGPIPE; a child must not inherit either.
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  auto ignored = ::signal(SIGPIPE, SIG_IGN);
  auto run = runCaptured({"sh", "-c", "exec grep -E '^Sig(Blk|Ign):' /proc/self/status"}, "", 20s);
  ::signal(SIGPIPE, ignored);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(run) << run.error().text;
  // glibc's spawn ignores its own two internal signals (32 and 33) in every child.
  EXPECT_NE(run->out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << run->out;
  EXPECT_NE(run->out.find("SigIgn:\t0000000180000000\n"), std::string::npos) << run->out;
}

TEST(CapturedRun, AProgramThatCannotStartIsAnError) {
  auto missing = runCaptured({"oxae-no-such-program"}, "", 5s);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("oxae-no-such-program"), std::string::npos) << missing.error().text;
  EXPECT_FALSE(runCaptured({}, "", 5s));
}

}  // namespace
}  // namespace oxae
