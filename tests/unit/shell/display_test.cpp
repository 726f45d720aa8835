// The Linux shell on a real X display (Xvfb): zenity prompts answered by xdotool.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "language_fixture.h"
#include "shell/approval.h"
#include "shell/box.h"
#include "shell/tray.h"
#include "tests/support/helper_process.h"
#include "tests/support/xvfb_server.h"

namespace oxae {
namespace {

using namespace std::chrono_literals;

// Runs a command and returns its standard output.
std::string capture(const std::string& command) {
  std::string out;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> chunk;
  std::size_t got;
  while ((got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), got);
  pclose(pipe);
  return out;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

class displayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"Xvfb", "zenity", "xdotool"}) {
      if (!onPath(program)) GTEST_SKIP() << program << " is not installed";
    }
    server_ = std::make_unique<xvfbServer>(1024, 768);
    ASSERT_FALSE(server_->display().empty()) << "Xvfb did not start";
    setenv("DISPLAY", server_->display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    logPath_ = language.folder() / "bridge.log";
    ASSERT_TRUE(openLog(logPath_).has_value());
  }
  void TearDown() override {
    // A prompt still open ends with its caller, so no test leaves one behind.
    caller_->cancel();
    if (asked_.valid()) asked_.wait();
    closeLog();
    unsetenv("DISPLAY");
    server_.reset();
  }

  // The window whose whole title matches, once it is on screen.
  std::string waitForWindow(const std::string& titlePattern) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto found = trimmed(capture("xdotool search --name '" + titlePattern + "' 2>/dev/null | head -n 1"));
      if (!found.empty()) return found;
      std::this_thread::sleep_for(100ms);
    }
    return {};
  }
  std::string windowTitle(const std::string& window) {
    return trimmed(capture("xdotool getwindowname " + window + " 2>/dev/null"));
  }
  // The text zenity was given, read from its command line.
  std::string promptText(const std::string& window) {
    auto pid = trimmed(capture("xdotool getwindowpid " + window + " 2>/dev/null"));
    std::ifstream cmdline("/proc/" + pid + "/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    std::stringstream parts(all);
    std::string part;
    while (std::getline(parts, part, '\0')) {
      if (part.starts_with("--text=")) return part.substr(7);
    }
    return {};
  }
  void press(const std::string& window, const std::string& keys) {
    std::system(("xdotool windowfocus --sync " + window + " key --delay 50 " + keys + " 2>/dev/null").c_str());
  }
  bool windowGone(const std::string& titlePattern) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (trimmed(capture("xdotool search --name '" + titlePattern + "' 2>/dev/null")).empty()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::string logText() {
    std::ifstream file(logPath_);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }

  // Asks in the background for the caller's context.
  void ask(std::function<bool(const contextPtr&)> approval) {
    asked_ = std::async(std::launch::async, [approval, ctx = caller_] { return approval(ctx); });
  }
  // The answer, or none when it does not come in time.
  std::optional<bool> answer(std::chrono::seconds limit = 10s) {
    if (asked_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return asked_.get();
  }

  test::languageFolder language;
  std::unique_ptr<xvfbServer> server_;
  std::filesystem::path logPath_;
  contextPtr caller_ = context::withCancel(context::background());
  std::future<bool> asked_;
};

TEST_F(displayTest, EnglishPromptAnsweredYesApproves) {
  language.use("en");
  ask([](const contextPtr& ctx) { return approveDesktop(ctx, "Pixel\n8"); });
  auto window = waitForWindow("^Corvane \\(Confirmation [0-9a-f]{8}\\)$");
  ASSERT_FALSE(window.empty()) << "no prompt appeared";
  EXPECT_TRUE(std::regex_match(windowTitle(window), std::regex("Corvane \\(Confirmation [0-9a-f]{8}\\)")));
  EXPECT_EQ(promptText(window),
            "Access request from Pixel8.\n\nAllow this device to view your screen, hear audio, and control Windows? "
            "Approve only devices you recognize.\n\nStopping sharing revokes access.");
  press(window, "alt+y");
  EXPECT_EQ(answer(), true);
}

TEST_F(displayTest, IndonesianPromptAnsweredNoRefuses) {
  language.use("id");
  ask([](const contextPtr& ctx) { return approveWebsite(ctx); });
  auto window = waitForWindow("^Corvane \\(Izin situs [0-9a-f]{8}\\)$");
  ASSERT_FALSE(window.empty()) << "no prompt appeared";
  EXPECT_TRUE(promptText(window).starts_with(
      "Izinkan situs resmi Corvane mengendalikan Mulai Berbagi dan Berhenti Berbagi pada PC ini?\n\n"));
  press(window, "alt+n");
  EXPECT_EQ(answer(), false);
}

TEST_F(displayTest, EnterTakesTheDefaultNo) {
  language.use("en");
  ask([](const contextPtr& ctx) { return approveDesktop(ctx, "Tablet"); });
  auto window = waitForWindow("^Corvane \\(Confirmation [0-9a-f]{8}\\)$");
  ASSERT_FALSE(window.empty());
  press(window, "Return");
  EXPECT_EQ(answer(), false);
}

TEST_F(displayTest, EndingTheCallerClosesThePrompt) {
  language.use("en");
  ask([](const contextPtr& ctx) { return approveDesktop(ctx, "Laptop"); });
  const std::string pattern = "^Corvane \\(Confirmation [0-9a-f]{8}\\)$";
  auto window = waitForWindow(pattern);
  ASSERT_FALSE(window.empty());
  auto pid = trimmed(capture("xdotool getwindowpid " + window));
  caller_->cancel();
  EXPECT_EQ(answer(3s), false);
  EXPECT_TRUE(windowGone(pattern)) << "the prompt stayed on screen";
  // The zenity process is gone too, so no late "Yes" can be given.
  std::this_thread::sleep_for(200ms);
  EXPECT_NE(kill(std::stoi(pid), 0), 0);
}

// The bridge blocks its termination signals in every thread so that only its own
// watcher takes them; the prompt it starts must still end when asked to.
TEST_F(displayTest, EndingTheCallerClosesThePromptWhileTerminationIsHeld) {
  language.use("en");
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGTERM);
  sigaddset(&held, SIGINT);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &held, &before);
  // Started now, the prompt's threads inherit the mask as the bridge's do.
  ask([](const contextPtr& ctx) { return approveDesktop(ctx, "Laptop"); });
  const std::string pattern = "^Corvane \\(Confirmation [0-9a-f]{8}\\)$";
  auto window = waitForWindow(pattern);
  caller_->cancel();
  if (!window.empty()) {
    EXPECT_EQ(answer(3s), false);
    EXPECT_TRUE(windowGone(pattern)) << "the prompt stayed on screen";
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_FALSE(window.empty()) << "no prompt appeared";
}

TEST_F(displayTest, TrayWithoutAStatusNotifierHostKeepsRunning) {
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("XDG_RUNTIME_DIR");
  signal quit;
  std::thread tray([&] { runTray({}, quit); });
  std::this_thread::sleep_for(200ms);
  quit.raise();
  tray.join();
  auto log = logText();
  EXPECT_NE(log.find("tray: no session bus; the bridge keeps running without a tray icon"), std::string::npos) << log;
}

TEST_F(displayTest, TrayOnABusWithoutAWatcherKeepsRunning) {
  if (!onPath("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
  auto bus = helperProcess::start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
                                  {.talk = true, .quiet = true});
  ASSERT_TRUE(bus);
  auto address = bus->line(20s);
  ASSERT_TRUE(address && !address->empty()) << "the session bus did not start";
  setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
  signal quit;
  std::thread tray([&] { runTray({}, quit); });
  std::this_thread::sleep_for(300ms);
  quit.raise();
  tray.join();
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  bus.reset();
  auto log = logText();
  EXPECT_NE(log.find("tray: no status-notifier host; the bridge keeps running without a tray icon"), std::string::npos)
      << log;
}

TEST(noDisplay, ApprovalsAreRefusedAndBoxesGoToStandardError) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  test::languageFolder language;
  language.use("en");
  auto logPath = language.folder() / "bridge.log";
  ASSERT_TRUE(openLog(logPath).has_value());
  EXPECT_FALSE(approveDesktop(context::background(), "Pixel"));
  EXPECT_FALSE(approveWebsite(context::background()));
  closeLog();
  std::ifstream file(logPath);
  std::string log((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("approval refused: no display"), std::string::npos) << log;

  testing::internal::CaptureStderr();
  box("Ombrix belum siap. Coba kembali melalui ikon tray.", boxIconWarning);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Oxae-bridge: Ombrix is not ready. Try again from the tray icon.\n");
}

}  // namespace
}  // namespace oxae
