// Debian's real adb, with no phone: the test runs itself again inside a network
// namespace of its own, where 192.168.77.2 is on loopback and nothing listens on it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/child_process.h"
#include "base/unique_handle.h"
#include "engine/phone/phone_service.h"

namespace oxae {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Set to "1" only in the re-run child, which is how the test tells which side of the namespace it
// is on.
constexpr const char* insideVariable = "OXAE_PHONE_NETNS";
constexpr const char* testName = "RealAdb.NoPhoneOnAnEmptyNetwork";

// Returns the adb path with trailing newlines and carriage returns stripped, or an empty string
// when the lookup fails or exits nonzero; an empty result makes the outer test skip.
std::string adbOnPath() {
  auto found = runCaptured({"sh", "-c", "command -v adb"}, "", 20s);
  if (!found || found->exitCode != 0) return {};
  std::string path = found->out;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  return path;
}

void insideTheNamespace(const std::string& adb) {
  // adb keeps its keys in ~/.android and its server log in TMPDIR.
  char pattern[] = "/tmp/oxae-real-adb-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array rather than a
  // literal.
  const fs::path home = ::mkdtemp(pattern);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("TMPDIR", home.c_str(), 1);
  auto runner = makeAdbRunner(adb);
  // Runs on every exit, including an early return from a failed ASSERT, so the adb server is
  // stopped before its temporary home is removed.
  scopeExit cleanup([&] {
    (void)runner(adbCall{{"kill-server"}, {}, 20s});
    fs::remove_all(home);
  });

  phoneService::seams parts;
  parts.adb = runner;
  parts.programFolder = home;
  phoneService service(std::move(parts));

  auto devices = service.devices();
  ASSERT_TRUE(devices) << devices.error().text;
  // With nothing listening in the namespace, real adb lists no devices, and the service reports
  // both lists as empty.
  EXPECT_EQ(writeJSON(*devices), R"({"devices":[],"nearby":[]})");

  // What adb itself says about the refused connection follows the engine's words.
  const std::string endpoint = "192.168.77.2:5555";
  // Connects directly through the runner first, to capture adb's own refusal text for the
  // comparison below.
  auto direct = runner(adbCall{{"connect", endpoint}, {}, 20s});
  ASSERT_TRUE(direct) << direct.error().text;
  std::string said = *direct;
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
  EXPECT_NE(said.find(endpoint), std::string::npos) << said;

  orderedJson body = orderedJson::object();
  body["endpoint"] = endpoint;
  auto connected = service.connect(body);
  ASSERT_FALSE(connected);
  // The service's error is its fixed prefix followed by adb's trimmed output, and a failed connect
  // leaves no serial selected.
  EXPECT_EQ(connected.error().text, "HP belum siap. " + said);
  EXPECT_EQ(service.serial(), "");
}

TEST(RealAdb, NoPhoneOnAnEmptyNetwork) {
  const std::string adb = adbOnPath();
  // Inside the child, a missing adb is a failure rather than a skip, since the parent already
  // found it.
  if (const char* inside = std::getenv(insideVariable); inside && std::string(inside) == "1") {
    ASSERT_FALSE(adb.empty());
    insideTheNamespace(adb);
    return;
  }
  if (adb.empty()) GTEST_SKIP() << "adb is not installed (scripts/deps installs it)";
  auto probe = runCaptured({"unshare", "-n", "true"}, "", 20s);
  if (!probe || probe->exitCode != 0) {
    GTEST_SKIP() << "no network namespace for this test: "
                 << (probe ? probe->err : probe.error().text);
  }

  std::error_code failed;
  // The binary re-executes itself, so it needs its own path.
  const fs::path self = fs::read_symlink("/proc/self/exe", failed);
  ASSERT_FALSE(failed) << failed.message();
  auto run = runCaptured({"unshare", "-n", "sh", "-c",
                          "ip link set lo up && ip addr add 192.168.77.2/24 dev lo && "
                          "OXAE_PHONE_NETNS=1 exec \"$0\" --gtest_filter=" + std::string(testName),
                          self.string()},
                         "", 120s);
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->exitCode, 0) << run->out << run->err;
  // A filter that matched nothing would also exit 0, so the child's summary must show one passed
  // test.
  EXPECT_NE(run->out.find("[  PASSED  ] 1 test"), std::string::npos) << run->out << run->err;
}

}  // namespace
}  // namespace oxae
