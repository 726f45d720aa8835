// Opening an address on Linux: xdg-open (here a stand-in on PATH) gets the address as
// given, starts clean, and is not left to us to wait for.

#include "shell/launch_url.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace oxae {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class launchUrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/oxae-launch-XXXXXX";
    folder = mkdtemp(pattern);
    fs::create_directory(folder / "bin");
    // Reports what it was given and how it started, then stays like a browser would. The
    // shell reads its own status with builtins only: while a forked grep runs, dash may
    // still be inside its vfork window with every signal blocked, and grep would see that.
    std::ofstream(folder / "bin" / "xdg-open")
        << "#!/bin/sh\n"
           "{ printf '%s\\n' \"$1\"; echo \"pid $$\"; while IFS= read -r line; do case \"$line\" in "
           "PPid:*|SigBlk:*) printf '%s\\n' \"$line\";; esac; done </proc/$$/status; } >\"" +
               (folder / "report.tmp").string() + "\"\n"
           "mv \"" + (folder / "report.tmp").string() + "\" \"" + (folder / "report").string() + "\"\n"
           "exec sleep 60\n";
    fs::permissions(folder / "bin" / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    savedPath = path ? path : "";
    setenv("PATH", ((folder / "bin").string() + ":" + savedPath).c_str(), 1);
  }
  void TearDown() override {
    if (opener > 0) kill(opener, SIGKILL);
    setenv("PATH", savedPath.c_str(), 1);
    fs::remove_all(folder);
  }

  std::string waitForReport() {
    for (int i = 0; i < 200 && !fs::exists(folder / "report"); ++i) std::this_thread::sleep_for(50ms);
    std::ifstream in(folder / "report");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path folder;
  std::string savedPath;
  int opener = 0;
};

TEST_F(launchUrlTest, OpensTheAddressInAProcessThatIsNotOurs) {
  // The bridge's threads all block these.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &blocked, &before);

  const std::string address = "http://127.0.0.1:8876/?a=1&b=$(touch " + (folder / "x").string() + ");'\" c";
  launchURL(address);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  std::string report = waitForReport();
  ASSERT_FALSE(report.empty()) << "xdg-open was not run";

  std::istringstream lines(report);
  std::string given, pidLine;
  std::getline(lines, given);
  std::getline(lines, pidLine);
  opener = std::stoi(pidLine.substr(4));
  EXPECT_EQ(given, address) << "the address reached xdg-open changed";
  EXPECT_NE(report.find("SigBlk:\t0000000000000000"), std::string::npos) << report;
  EXPECT_EQ(report.find("PPid:\t" + std::to_string(getpid()) + "\n"), std::string::npos)
      << "xdg-open is our child, left for us to reap: " << report;
  // Nothing of ours is left to reap, not even the short step that started it.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(fs::exists(folder / "x"));
}

}  // namespace
}  // namespace oxae
