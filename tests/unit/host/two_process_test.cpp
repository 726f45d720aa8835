// The real executable twice: the second start hands over to the first or ends.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/http_client.h"
#include "base/http_server.h"
#include "base/json.h"

extern char** environ;

namespace oxae {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readAll(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class TwoProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/oxae-two-XXXXXX";
    root = mkdtemp(pattern);
    fs::create_directories(root / "data");
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(root); }

  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (entry.starts_with("DISPLAY=") || entry.starts_with("XDG_") || entry.starts_with("HOME=") ||
          entry.starts_with("ASAN_OPTIONS=")) {
        continue;
      }
      env.push_back(entry);
    }
    env.push_back("XDG_DATA_HOME=" + (root / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
    env.push_back("XDG_RUNTIME_DIR=" + (root / "run").string());
    env.push_back("HOME=" + root.string());
    // GLib's load-time allocations are matched by the suppressions only with full stacks.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "fast_unwind_on_malloc=0");
    return env;
  }

  pid_t start(const std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> argv{OXAE_BRIDGE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    auto env = environment();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (root / (name + ".out")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (root / (name + ".err")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  // The exit status, or -1 when the process did not end in time (it is then killed).
  int finish(pid_t pid, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::this_thread::sleep_for(20ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }

  bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  fs::path root;
};

TEST_F(TwoProcesses, SecondStartsHandOverOrEndSilently) {
  pid_t primary = start({}, "primary");
  ASSERT_TRUE(waitFor([&] { return httpCall("GET", "127.0.0.1", 8876, "/api/health", {{"Host", "127.0.0.1:8876"}}, "", 1s).has_value(); }, 30s))
      << readAll(root / "primary.err");
  EXPECT_EQ(readAll(root / "primary.out"), "Corvane 1.3-rc8: http://127.0.0.1:8876\n");

  EXPECT_EQ(finish(start({}, "plain"), 30s), 0);
  EXPECT_EQ(readAll(root / "plain.err"), "");

  EXPECT_EQ(finish(start({"sedrin://open"}, "mobile"), 30s), 0);
  EXPECT_EQ(readAll(root / "mobile.err"), "");
  fs::path log = root / "data" / "Oxa-bridge" / "bridge.log";
  EXPECT_TRUE(waitFor([&] { return readAll(log).find("Ombrix open requested: https://") != std::string::npos; }, 10s))
      << readAll(log);

  auto page = httpCall("GET", "127.0.0.1", 8876, "/", {{"Host", "127.0.0.1:8876"}}, "", 2s);
  ASSERT_TRUE(page);
  std::smatch token;
  ASSERT_TRUE(std::regex_search(page->body, token, std::regex("content=\"([0-9a-f]{64})\"")));
  auto exit = httpCall("POST", "127.0.0.1", 8876, "/api/exit", {{"Host", "127.0.0.1:8876"}, {"X-Session", token[1].str()}}, "", 2s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 200);
  EXPECT_EQ(finish(primary, 30s), 0) << readAll(root / "primary.err");
}

TEST_F(TwoProcesses, AnotherVersionIsReportedAtOnce) {
  // Hold the lock and answer health like a bridge of another version.
  int fd = ::open((root / "run" / "Oxa-bridge.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  auto server = httpServer::listen("127.0.0.1", 8876, httpLimits{});
  ASSERT_TRUE(server);
  std::thread serving([&] {
    (*server)->serve([](const httpRequest&) {
      return routeReply{200, "application/json", R"({"app":"Corvane","bridgeVersion":"0.9"})", {}, {}};
    });
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(finish(start({}, "old"), 30s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);  // no hundred retries
  EXPECT_NE(readAll(root / "old.err").find("Another bridge version is running or not ready."), std::string::npos)
      << readAll(root / "old.err");
  (*server)->close();
  serving.join();
  ::close(fd);
}

}  // namespace
}  // namespace oxae
