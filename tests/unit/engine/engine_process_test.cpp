// The built ombrix-engine started as the bridge starts it: its environment, health,
// runtime file, stop through the token, SIGTERM, and the start-up texts. Each run gets a
// program folder of its own (the executable linked in, a stand-in scrcpy server) and, where
// the test may, a network namespace of its own, so port 8766 belongs to it alone.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/http_client.h"
#include "base/json.h"

extern char** environ;

namespace oxae {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* openLine = "Buka http://127.0.0.1:8766 — biarkan jendela ini terbuka. Ctrl+C untuk berhenti.";

// Moves the test into a network namespace holding only a loopback interface, when it may
// (as root); otherwise the test's RESOURCE_LOCK keeps the port to it within ctest.
class ownNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::unshare(CLONE_NEWNET) != 0) return;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
      request.ifr_flags |= IFF_UP;
      ::ioctl(fd, SIOCSIFFLAGS, &request);
    }
    ::close(fd);
  }
};
[[maybe_unused]] const auto* network = ::testing::AddGlobalTestEnvironment(new ownNetwork);

std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& file, const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
  fs::permissions(file, mode);
}

class engineProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ombrix-process-test-XXXXXX";
    root = mkdtemp(pattern);
    program = root / "program";
    state = root / "state";
    fs::create_directories(program);
    // The executable finds its folder through /proc/self/exe: a hard link keeps ours apart
    // from the staged folder's files.
    std::error_code ec;
    fs::create_hard_link(OMBRIX_ENGINE_BINARY, program / "ombrix-engine", ec);
    if (ec) fs::copy_file(OMBRIX_ENGINE_BINARY, program / "ombrix-engine");
    fs::copy_file(fs::path(OMBRIX_ENGINE_BINARY).parent_path() / "version.json", program / "version.json");
    writeFile(program / "vendor" / "scrcpy-server-v5.0.1", "stand-in scrcpy server");
    // An adb that can pair over Wi-Fi (its help lists pair): one the engine takes.
    writeFile(root / "bin" / "adb", "#!/bin/sh\n[ \"$1\" = help ] && echo '  pair HOST[:PORT] [PAIRING CODE]'\nexit 0\n",
              fs::perms::owner_all);
    // Reports the address the engine asked it to open.
    writeFile(root / "bin" / "xdg-open",
              "#!/bin/sh\nprintf '%s' \"$1\" >\"$0.tmp\" && mv \"$0.tmp\" \"" + (root / "opened").string() + "\"\n",
              fs::perms::owner_all);
  }

  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    fs::remove_all(root);
  }

  // The bridge's environment for the engine, over ours.
  std::vector<std::string> bridgeEnvironment() const {
    return {"PHONE_ADB=" + (root / "bin" / "adb").string(), "SEDRIN_DESKTOP=1", "SEDRIN_STATE_DIR=" + state.string(),
            "SEDRIN_NO_BROWSER=1"};
  }

  void start(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (entry.starts_with("PHONE_ADB=") || entry.starts_with("SEDRIN_") || entry.starts_with("PATH=") ||
          entry.starts_with("HOME=") || entry.starts_with("XDG_")) {
        continue;
      }
      env.push_back(entry);
    }
    if (std::none_of(extra.begin(), extra.end(), [](const std::string& e) { return e.starts_with("PATH="); })) {
      env.push_back("PATH=" + (root / "bin").string() + ":/usr/bin:/bin");
    }
    env.push_back("HOME=" + root.string());
    env.push_back("XDG_DATA_HOME=" + (root / "data").string());
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = (program / "ombrix-engine").string();
    char* argv[] = {binary.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (root / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (root / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  // The exit status, or -1 when the engine did not end in time (it is then killed).
  int finish(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    pid = 0;
    return -1;
  }

  std::optional<httpResult> health() {
    auto answer = httpCall("GET", "127.0.0.1", 8766, "/api/health", {{"Host", "127.0.0.1:8766"}}, "", 1s);
    if (!answer) return std::nullopt;
    return *answer;
  }

  bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::string output() const { return readAll(root / "out") + readAll(root / "err"); }

  fs::path root, program, state;
  pid_t pid = 0;
};

TEST_F(engineProcess, ServesAsTheBridgeExpectsAndEndsOnSigterm) {
  start(bridgeEnvironment());
  std::optional<httpResult> answer;
  ASSERT_TRUE(waitFor([&] { return (answer = health()).has_value(); }, 30s)) << output();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, R"({"app":"Ombrix","version":"1.31.3","desktop":true})");

  auto runtime = parseJSON(readAll(state / "runtime.json"));
  ASSERT_TRUE(runtime) << output();
  EXPECT_EQ((*runtime)["pid"], pid);
  EXPECT_EQ((*runtime)["version"], "1.31.3");
  EXPECT_EQ((*runtime)["token"].get<std::string>().size(), 43u);

  // The browser would open a second after the start; under the bridge it never does.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(fs::exists(root / "opened"));

  kill(pid, SIGTERM);
  EXPECT_EQ(finish(20s), 0) << output();
  EXPECT_FALSE(fs::exists(state / "runtime.json"));
  EXPECT_EQ(readAll(root / "out"), std::string(openLine) + "\n");
  std::string log = readAll(root / "err");
  EXPECT_NE(log.find(" INFO Ombrix 1.31.3 dimulai (mode desktop)\n"), std::string::npos) << log;
  EXPECT_EQ(log, readAll(program / "bridge.log")) << "the log goes to both";
}

TEST_F(engineProcess, StopsThroughTheTokenOfItsRuntimeFile) {
  start(bridgeEnvironment());
  ASSERT_TRUE(waitFor([&] { return health().has_value(); }, 30s)) << output();
  auto runtime = parseJSON(readAll(state / "runtime.json"));
  ASSERT_TRUE(runtime);
  auto stop = httpCall("POST", "127.0.0.1", 8766, "/api/desktop-stop",
                       {{"Host", "127.0.0.1:8766"}, {"X-Session", (*runtime)["token"].get<std::string>()},
                        {"Content-Type", "application/json"}},
                       "{}", 2s);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->body, R"({"stopping":true})");
  EXPECT_EQ(finish(20s), 0) << output();
  EXPECT_FALSE(fs::exists(state / "runtime.json"));
}

TEST_F(engineProcess, WithoutTheScrcpyServerItEndsAtOnce) {
  fs::remove(program / "vendor" / "scrcpy-server-v5.0.1");
  start(bridgeEnvironment());
  EXPECT_EQ(finish(20s), 1) << output();
  EXPECT_EQ(readAll(root / "out"), "Komponen vendor/scrcpy-server-v5.0.1 tidak ditemukan. Ekstrak seluruh paket ZIP.\n");
  EXPECT_FALSE(fs::exists(state / "runtime.json"));
}

// Desktop mode means the bridge named the state folder: without one the engine refuses to
// start rather than keep its runtime file and tickets where the bridge never looks.
TEST_F(engineProcess, DesktopModeWithoutAStateFolderIsRefused) {
  const std::string refusal = "SEDRIN_DESKTOP=1 memerlukan SEDRIN_STATE_DIR (folder data Ombrix dari Oxae-bridge).\n";
  for (const std::vector<std::string>& env : {std::vector<std::string>{"SEDRIN_DESKTOP=1", "SEDRIN_NO_BROWSER=1"},
                                              std::vector<std::string>{"SEDRIN_DESKTOP=1", "SEDRIN_STATE_DIR=", "SEDRIN_NO_BROWSER=1"}}) {
    std::vector<std::string> all = env;
    all.push_back("PHONE_ADB=" + (root / "bin" / "adb").string());
    start(all);
    EXPECT_EQ(finish(20s), 1) << output();
    EXPECT_EQ(readAll(root / "err"), refusal);
    EXPECT_EQ(readAll(root / "out"), "");
    EXPECT_FALSE(fs::exists(root / "data")) << "a folder of its own was made";
  }
}

TEST_F(engineProcess, WithoutAdbItSaysSoAndServesAnyway) {
  fs::remove(root / "bin" / "adb");
  auto env = bridgeEnvironment();
  env[0] = "PHONE_ADB=";  // the person at the PC declined the download
  env.push_back("ANDROID_HOME=" + (root / "sdk").string());
  env.push_back("PATH=" + (root / "bin").string());  // no adb of the system either
  start(env);
  ASSERT_TRUE(waitFor([&] { return health().has_value(); }, 30s)) << output();
  kill(pid, SIGTERM);
  EXPECT_EQ(finish(20s), 0) << output();
  EXPECT_EQ(readAll(root / "out"), "ADB belum ditemukan: " + (root / "sdk" / "platform-tools" / "adb").string() +
                                       "\nTutup dan buka Oxae-bridge untuk menyiapkan ADB resmi, atau sediakan "
                                       "platform-tools pada PC.\n" + openLine + "\n");
}

TEST_F(engineProcess, OpensTheLocalPageWhenStartedByHand) {
  start({"PHONE_ADB=" + (root / "bin" / "adb").string()});
  ASSERT_TRUE(waitFor([&] { return fs::exists(root / "opened"); }, 30s)) << output();
  EXPECT_EQ(readAll(root / "opened"), "http://127.0.0.1:8766");
  auto answer = health();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"app":"Ombrix","version":"1.31.3","desktop":false})");
  EXPECT_FALSE(fs::exists(state / "runtime.json")) << "no runtime file outside desktop mode";
  kill(pid, SIGINT);
  EXPECT_EQ(finish(20s), 0) << output();
}

}  // namespace
}  // namespace oxae
