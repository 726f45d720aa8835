// The engine program as ombrix-engine wires it: the engine record with its phone
// connection over the built fake adb. Clean-up at shutdown still reaches ADB after the
// requests' ADB work has ended, and the phone connection outlives the engine.

#include "engine/program.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/thread_safety.h"
#include "tests/support/fake_adb_phone.h"

namespace oxae {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* phoneA = "192.168.1.65:45173";

class ombrixProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ombrix-program-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder = pattern;
    std::ofstream(folder / "version.json") << R"({"version": "9.9.9-test"})";
    ::unsetenv("ANDROID_SERIAL");
    // The runner's children inherit this process's environment.
    ::setenv("FAKE_ADB_STATE", phone.folder().c_str(), 1);
    phone.endpoint(phoneA);
  }

  void TearDown() override {
    program.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  engineConfig config() const {
    engineConfig out;
    out.programFolder = folder;
    out.adbPath = fakeAdbPhone::program();
    out.port = 0;
    return out;
  }

  bool fakeSaw(const std::vector<std::string>& args) const {
    auto calls = phone.calls();
    return std::ranges::any_of(calls, [&](const fakeAdbCall& call) { return call.args == args; });
  }

  fs::path folder;
  fakeAdbPhone phone;
  std::unique_ptr<ombrixProgram> program;
};

// A feature's clean-up at shutdown (a forward to remove, a display size to restore) runs
// ADB after the requests' ADB work has been ended: with the clean-up context it reaches
// ADB; with the requests' context it is refused at once.
TEST_F(ombrixProgramTest, ShutdownHooksStillReachAdb) {
  auto made = ombrixProgram::create(config());
  ASSERT_TRUE(made) << made.error().text;
  program = std::move(*made);
  ombrixProgram& p = *program;
  const std::vector<std::string> restore{"-s", phoneA, "shell", "wm", "size", "reset"};
  const std::vector<std::string> late{"-s", phoneA, "shell", "wm", "density", "reset"};
  std::optional<result<std::string>> cleaned, withRequestContext;
  p.core().onShutdown([&](const contextPtr& cleanup) {
    cleaned = p.phone().run(adbCall{.args = restore, .limit = 20s, .ctx = cleanup});
    withRequestContext = p.phone().run(adbCall{.args = late, .limit = 20s});
  });
  ASSERT_TRUE(p.core().start());
  auto connected = p.phone().connect(orderedJson{{"endpoint", phoneA}});
  ASSERT_TRUE(connected) << connected.error().text;

  p.core().shutdown();
  ASSERT_TRUE(cleaned);
  if (!*cleaned) {
    EXPECT_NE(cleaned->error().text, canceledText) << "the clean-up ran with an ended context";
    EXPECT_NE(cleaned->error().text, deadlineText);
  }
  EXPECT_TRUE(fakeSaw(restore)) << "the clean-up never reached adb";
  ASSERT_TRUE(withRequestContext);
  ASSERT_FALSE(*withRequestContext) << "the requests' ADB work outlived the start of shutdown";
  EXPECT_EQ(withRequestContext->error().text, canceledText);
}

// Destroying the program takes the engine, which waits for its handlers, before the phone
// connection those handlers use.
TEST_F(ombrixProgramTest, ThePhoneConnectionOutlivesTheEngine) {
  // Notes when the last holder of it goes.
  struct gone {
    gone(std::string name, std::vector<std::string>& order) : name(std::move(name)), order(order) {}
    ~gone() { order.push_back(name); }
    std::string name;
    std::vector<std::string>& order;
  };
  std::vector<std::string> order;
  auto phoneProbe = std::make_shared<gone>("phone", order);
  auto made = ombrixProgram::create(config(), [phoneProbe](const fs::path& adb, contextPtr ctx) {
    return [phoneProbe, runner = makeAdbRunner(adb, std::move(ctx))](const adbCall& call) { return runner(call); };
  });
  ASSERT_TRUE(made) << made.error().text;
  program = std::move(*made);
  auto routeProbe = std::make_shared<gone>("engine's routes", order);
  program->core().route("GET", "/api/test/probe", [routeProbe](const engineRequest&) -> result<orderedJson> { return orderedJson::object(); });
  phoneProbe.reset();
  routeProbe.reset();
  ASSERT_TRUE(program->core().start());

  program.reset();
  EXPECT_EQ(order, (std::vector<std::string>{"engine's routes", "phone"}));
}

}  // namespace
}  // namespace oxae
