// The Linux focus monitor against a real accessibility bus: a private Xvfb, a private
// session bus (the accessibility bus launcher starts on first use, as on a desktop) and
// a small GTK window whose focus the test moves.

#include <gtest/gtest.h>

#include <atspi/atspi-constants.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/child_process.h"
#include "base/log.h"
#include "capture/focus.h"
#include "capture/linux/atspi_focus.h"
#include "tests/support/helper_process.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/xvfb_server.h"

namespace oxae {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint64_t bit(AtspiStateType state) { return std::uint64_t{1} << state; }

TEST(JudgeAccessible, TextFieldsPasswordsAndTheRest) {
  const std::uint64_t typing = bit(ATSPI_STATE_FOCUSED) | bit(ATSPI_STATE_EDITABLE) | bit(ATSPI_STATE_ENABLED);
  struct row {
    const char* what;
    accessibleFacts element;
    bool editable, password;
  };
  const row rows[] = {
      {"text entry", {ATSPI_ROLE_TEXT, typing, true}, true, false},
      {"web form entry", {ATSPI_ROLE_ENTRY, typing, false}, true, false},
      {"password entry", {ATSPI_ROLE_PASSWORD_TEXT, typing, true}, true, true},
      {"editable document (EditableText only)", {ATSPI_ROLE_DOCUMENT_TEXT, typing, true}, true, false},
      {"button", {ATSPI_ROLE_PUSH_BUTTON, bit(ATSPI_STATE_FOCUSED) | bit(ATSPI_STATE_ENABLED), false}, false, false},
      {"entry that lost the focus", {ATSPI_ROLE_TEXT, typing & ~bit(ATSPI_STATE_FOCUSED), true}, false, false},
      {"entry that cannot be edited", {ATSPI_ROLE_TEXT, typing & ~bit(ATSPI_STATE_EDITABLE), true}, false, false},
      {"read-only entry (a state of the second word)", {ATSPI_ROLE_ENTRY, typing | bit(ATSPI_STATE_READ_ONLY), true},
       false, false},
      {"read-only password entry", {ATSPI_ROLE_PASSWORD_TEXT, typing | bit(ATSPI_STATE_READ_ONLY), true}, false,
       false},
      {"defunct entry", {ATSPI_ROLE_TEXT, typing | bit(ATSPI_STATE_DEFUNCT), true}, false, false},
      {"editable label without text editing", {ATSPI_ROLE_LABEL, typing, false}, false, false},
  };
  for (const auto& r : rows) {
    focusState got = judgeAccessible(r.element);
    EXPECT_EQ(got.editable, r.editable) << r.what;
    EXPECT_EQ(got.password, r.password) << r.what;
  }
}

// An owner-only temporary folder.
class tempFolder {
 public:
  tempFolder() {
    std::string pattern = (fs::temp_directory_path() / "oxae-focus-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~tempFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The process log of one test, in a file of its own.
class testLog {
 public:
  testLog() : path_(folder_.path() / "bridge.log") { open_ = openLog(path_).has_value(); }
  ~testLog() { closeLog(); }
  bool open() const { return open_; }
  std::string text() const {
    std::ifstream file(path_);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }
  std::size_t count(const std::string& needle) const {
    std::string all = text();
    std::size_t n = 0;
    for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  tempFolder folder_;
  fs::path path_;
  bool open_ = false;
};

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool reads(focusState want) {
  focusState got = focusInfo();
  return got.editable == want.editable && got.password == want.password;
}

std::string describe(focusState state) {
  return std::string("(") + (state.editable ? "true" : "false") + ", " + (state.password ? "true" : "false") + ")";
}

constexpr const char* noBusLine = "focus: no accessibility bus";

TEST(AtspiFocus, WithoutABusNothingIsEditableAndOneLineIsLogged) {
  tempFolder runtime;
  struct row {
    const char* what;
    std::optional<std::string> sessionAddress;
  };
  const row rows[] = {
      {"no session bus at all", std::nullopt},
      {"a session bus address nobody answers", "unix:path=" + (runtime.path() / "no-bus-here").string()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    scopedEnvironment env;
    env.set("AT_SPI_BUS_ADDRESS", std::nullopt);
    env.set("DBUS_SESSION_BUS_ADDRESS", r.sessionAddress);
    env.set("XDG_RUNTIME_DIR", runtime.path().string());
    testLog log;
    ASSERT_TRUE(log.open());
    // A verdict left over from before must not survive a monitor that finds no bus.
    publishFocus(unixNanos(), {true, true});
    startAtspiFocus({.republish = 100ms, .retry = 100ms});
    ASSERT_TRUE(eventually([&] { return log.count(noBusLine) > 0; }, 20s)) << log.text();
    EXPECT_TRUE(reads({false, false})) << describe(focusInfo());
    // Looking again (every 100 ms here) does not repeat the line.
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(stopAtspiFocus());
    EXPECT_EQ(log.count(noBusLine), 1u) << log.text();
    EXPECT_EQ(log.count("focus:"), 1u) << log.text();
  }
}

// The Python that has GTK's introspection bindings (a Python of one's own on PATH may not).
std::optional<std::string> gtkPython() {
  for (std::string candidate : {"/usr/bin/python3", "python3"}) {
    auto run = runCaptured({candidate, "-c", "import gi; gi.require_version('Gtk', '3.0')"}, "", 20s);
    if (run && run->exitCode == 0) return candidate;
  }
  return std::nullopt;
}

class atspiDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"Xvfb", "dbus-daemon"})
      if (!onPath(program)) GTEST_SKIP() << program << " is not installed";
    if (!fs::exists("/usr/libexec/at-spi-bus-launcher")) GTEST_SKIP() << "at-spi2-core is not installed";
    python_ = gtkPython();
    if (!python_) GTEST_SKIP() << "no Python with GTK 3 bindings (python3-gi, gir1.2-gtk-3.0)";
    x_ = std::make_unique<xvfbServer>(800, 600);
    ASSERT_FALSE(x_->display().empty()) << "Xvfb did not start";
    ASSERT_FALSE(runtime_.path().empty());
    env_.set("DISPLAY", x_->display());
    env_.set("XDG_RUNTIME_DIR", runtime_.path().string());
    env_.set("HOME", runtime_.path().string());
    env_.set("AT_SPI_BUS_ADDRESS", std::nullopt);
    env_.set("NO_AT_BRIDGE", std::nullopt);
    env_.set("GTK_A11Y", std::nullopt);
    // The bus and everything it starts inherit the variables above.
    session_ = helperProcess::start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
                                    {.talk = true, .quiet = true});
    ASSERT_TRUE(session_);
    auto address = session_->line(20s);
    ASSERT_TRUE(address && !address->empty()) << "the session bus did not start";
    env_.set("DBUS_SESSION_BUS_ADDRESS", *address);
    ASSERT_TRUE(log_.open());
  }
  void TearDown() override {
    EXPECT_TRUE(stopAtspiFocus());
    window_.reset();
    session_.reset();
  }

  // Starts the test window and waits until it shows.
  void openWindow() { ASSERT_NO_FATAL_FAILURE(window_ = startWindow()); }
  // A test window that opens with the focus on the given widget, or on none.
  std::unique_ptr<helperProcess> startWindow(const std::string& focused = "") {
    std::vector<std::string> args{*python_, FOCUS_WINDOW_SCRIPT};
    if (!focused.empty()) args.push_back(focused);
    auto window = helperProcess::start(args, {.talk = true});
    EXPECT_TRUE(window);
    if (!window) return nullptr;
    auto ready = window->line(60s);
    EXPECT_EQ(ready.value_or("(nothing)"), "ready");
    return window;
  }

  void focus(const std::string& widget) {
    window_->send(widget);
    ASSERT_EQ(window_->line(20s).value_or("(nothing)"), "focused " + widget);
  }

  std::optional<std::string> python_;
  std::unique_ptr<xvfbServer> x_;
  tempFolder runtime_;
  scopedEnvironment env_;
  std::unique_ptr<helperProcess> session_;
  std::unique_ptr<helperProcess> window_;
  testLog log_;
};

TEST_F(atspiDesktop, FollowsTheFocusOfAGtkWindow) {
  startAtspiFocus({.republish = 500ms, .retry = 500ms});
  openWindow();
  // The monitor finds the bus and registers in its own time; until the application
  // hears of it, focus changes go unannounced, so move the focus until one is seen.
  bool seen = false;
  for (int attempt = 0; attempt < 20 && !seen; ++attempt) {
    focus("button");
    focus("password");
    seen = eventually([] { return reads({true, true}); }, 3s);
  }
  ASSERT_TRUE(seen) << "no focus change arrived; focus reads " << describe(focusInfo()) << "\n" << log_.text();

  struct step {
    const char* widget;
    focusState want;
  };
  for (const step& s : {step{"entry", {true, false}}, step{"button", {false, false}}, step{"password", {true, true}},
                        step{"entry", {true, false}}}) {
    focus(s.widget);
    EXPECT_TRUE(eventually([&] { return reads(s.want); }, 20s))
        << s.widget << ": wanted " << describe(s.want) << ", reads " << describe(focusInfo());
  }

  // Published again and again, so the verdict does not go stale while the focus stays
  // (a verdict published only once would read as nothing editable from now on).
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(eventually([] { return reads({true, false}); }, 10s)) << describe(focusInfo());

  // An application that vanishes without a word loses its text field too.
  window_->signal(SIGKILL);
  window_->wait();
  EXPECT_TRUE(eventually([] { return reads({false, false}); }, 20s)) << describe(focusInfo());

  EXPECT_EQ(log_.count("focus:"), 0u) << log_.text();
}

// Events tell only of changes. A monitor started while a field has the focus reads it
// from the active window at once, with nothing moving.
TEST_F(atspiDesktop, AMonitorStartedWhileAFieldHasTheFocusReadsIt) {
  for (const auto& [widget, want] : {std::pair<std::string, focusState>{"password", {true, true}},
                                     std::pair<std::string, focusState>{"entry", {true, false}}}) {
    SCOPED_TRACE(widget);
    publishFocus(unixNanos(), {});
    window_ = startWindow(widget);
    ASSERT_TRUE(window_);
    startAtspiFocus({.republish = 500ms, .retry = 500ms});
    EXPECT_TRUE(eventually([&] { return reads(want); }, 20s)) << "reads " << describe(focusInfo()) << "\n"
                                                               << log_.text();
    EXPECT_TRUE(stopAtspiFocus());
    window_.reset();
  }
}

// A window that opens with its field focused announces only that it became active; the
// monitor reads the field from it.
TEST_F(atspiDesktop, AWindowThatOpensWithItsFieldFocusedIsRead) {
  startAtspiFocus({.republish = 500ms, .retry = 500ms});
  openWindow();
  // Once a focus change is seen, the monitor is known to be listening.
  bool seen = false;
  for (int attempt = 0; attempt < 20 && !seen; ++attempt) {
    focus("button");
    focus("entry");
    seen = eventually([] { return reads({true, false}); }, 3s);
  }
  ASSERT_TRUE(seen) << "no focus change arrived; focus reads " << describe(focusInfo()) << "\n" << log_.text();
  focus("button");
  ASSERT_TRUE(eventually([] { return reads({false, false}); }, 20s)) << describe(focusInfo());

  auto second = startWindow("password");
  ASSERT_TRUE(second);
  EXPECT_TRUE(eventually([] { return reads({true, true}); }, 20s)) << "reads " << describe(focusInfo()) << "\n"
                                                                   << log_.text();
}

TEST_F(atspiDesktop, ABusThatGoesAwayIsLoggedOnceAndReadsAsNothingEditable) {
  startAtspiFocus({.republish = 500ms, .retry = 500ms});
  openWindow();
  bool seen = false;
  for (int attempt = 0; attempt < 20 && !seen; ++attempt) {
    focus("button");
    focus("entry");
    seen = eventually([] { return reads({true, false}); }, 3s);
  }
  ASSERT_TRUE(seen) << "no focus change arrived; focus reads " << describe(focusInfo());
  // Ending the session bus ends the accessibility bus its launcher runs.
  session_->signal(SIGTERM);
  session_->wait();
  ASSERT_TRUE(eventually([&] { return log_.count("focus: the accessibility bus went away") == 1; }, 30s))
      << log_.text();
  EXPECT_TRUE(reads({false, false})) << describe(focusInfo());
  // Looking for it again every 500 ms stays quiet.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(log_.count("focus:"), 1u) << log_.text();
}

}  // namespace
}  // namespace oxae
