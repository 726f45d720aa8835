// The real executable twice: the second start hands over to the first or ends.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/settings.h"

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

constexpr const char* portText =
    "Port 8876 sedang dipakai. Buka Corvane yang sudah aktif atau tutup aplikasi lain pada port ini.";
constexpr const char* notReadyText =
    "Penghubung versi lain masih aktif atau belum siap. Tutup penghubung lama melalui tray, lalu jalankan Oxae-bridge "
    "terbaru.";
constexpr const char* engineNotReadyText = "Ombrix belum siap. Coba kembali melalui ikon tray.";
constexpr const char* busyText = "Penghubung sedang sibuk atau menutup. Coba kembali.";
constexpr const char* sameVersionHealth = R"({"app":"Corvane","version":"1.3-rc8","desktop":true,"bridgeVersion":"1.0-rc20"})";

// A socket listening on 127.0.0.1:8876, or -1.
int listenOnBridgePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8876);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Stands in for a running bridge on the fixed port, one request at a time. For each request
// (numbered from 1) the test says how it goes: closed unanswered, answered only once the
// caller has given up and closed its end, or answered at once.
class standIn {
 public:
  struct request {
    std::string method, path, contentType, body;
  };
  enum class answerKind { none, late, now };
  struct answer {
    answerKind kind = answerKind::now;
    int status = 200;
    std::string body;
  };
  using policy = std::function<answer(int number, const request&)>;

  explicit standIn(policy decide) : decide_(std::move(decide)) {
    fd_ = listenOnBridgePort();
    if (fd_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~standIn() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool listening() const { return fd_ >= 0; }
  std::vector<request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void run() {
    while (!stopping_) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      serve(client);
      ::close(client);
    }
  }

  // Reads one request (header and a Content-Length body); false when the caller left first.
  static bool readRequest(int client, request& out) {
    std::string data;
    char chunk[4096];
    std::size_t headerEnd = std::string::npos;
    std::size_t length = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      pollfd ready{client, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      data.append(chunk, static_cast<std::size_t>(n));
      if (headerEnd == std::string::npos && (headerEnd = data.find("\r\n\r\n")) != std::string::npos) {
        std::istringstream lines(data.substr(0, headerEnd));
        std::string line;
        std::getline(lines, line);
        std::istringstream first(line);
        first >> out.method >> out.path;
        while (std::getline(lines, line)) {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          auto colon = line.find(':');
          if (colon == std::string::npos) continue;
          std::string name = line.substr(0, colon);
          std::string value = line.substr(colon + 1);
          value.erase(0, value.find_first_not_of(' '));
          for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          if (name == "content-length") length = std::stoul(value);
          if (name == "content-type") out.contentType = value;
        }
      }
      if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + length) {
        out.body = data.substr(headerEnd + 4, length);
        return true;
      }
    }
    return false;
  }

  // Waits until the caller has closed its end (bounded, so a caller without a time limit
  // gets its answer after all, and the test sees that).
  static void waitForHangUp(int client) {
    char chunk[256];
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      pollfd ready{client, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      if (::recv(client, chunk, sizeof chunk, 0) <= 0) return;
    }
  }

  void serve(int client) {
    request got;
    if (!readRequest(client, got)) return;
    int number = 0;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(got);
      number = static_cast<int>(requests_.size());
    }
    answer reply = decide_(number, got);
    if (reply.kind == answerKind::none) return;
    if (reply.kind == answerKind::late) waitForHangUp(client);
    std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " Stand-in\r\nContent-Type: application/json\r\n" +
                       "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
    (void)::send(client, text.data(), text.size(), MSG_NOSIGNAL);
  }

  policy decide_;
  int fd_ = -1;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::vector<request> requests_;
};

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

  // Native texts in the language they are written in.
  void speakIndonesian() {
    fs::create_directories(root / "data" / "Oxa-bridge");
    std::ofstream(root / "data" / "Oxa-bridge" / "language.json") << "\"id\"";
  }

  // Holds the single-instance lock as a running bridge would; -1 when it cannot.
  int holdInstanceLock() {
    int fd = ::open((root / "run" / "Oxa-bridge.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const {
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
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  pid_t start(const std::vector<std::string>& args, const std::string& name, const std::vector<std::string>& extraEnv = {},
              const char* binary = OXAE_BRIDGE_BINARY) {
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    auto env = environment(extraEnv);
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

  // Asks the bridge on the port to quit, as its page would.
  void quitBridge() {
    auto page = httpCall("GET", "127.0.0.1", 8876, "/", {{"Host", "127.0.0.1:8876"}}, "", 2s);
    ASSERT_TRUE(page);
    std::smatch token;
    ASSERT_TRUE(std::regex_search(page->body, token, std::regex("content=\"([0-9a-f]{64})\"")));
    auto exit = httpCall("POST", "127.0.0.1", 8876, "/api/exit", {{"Host", "127.0.0.1:8876"}, {"X-Session", token[1].str()}}, "", 2s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, 200);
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

  quitBridge();
  EXPECT_EQ(finish(primary, 30s), 0) << readAll(root / "primary.err");
}

// A corvane link with a state reaches the bridge that runs: directly when its start became
// the bridge, through the hand-off when a bridge already ran. The site learns the answer
// by polling: the product, with no display to ask on, refuses; the test host's scripted
// person agrees, and the token then opens the site's routes.
TEST_F(TwoProcesses, HostedLinksReachTheRunningBridge) {
  auto configured = readSettings();
  ASSERT_TRUE(configured);
  const std::string mirror = configured->mirrorOrigin;
  const headerList site{{"Host", "127.0.0.1:8876"}, {"Origin", mirror}};
  auto answered = [&](const std::string& state) -> result<httpResult> {
    result<httpResult> got = fail("no answer");
    for (auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;) {
      got = httpCall("GET", "127.0.0.1", 8876, "/web-api/link?state=" + state, site, "", 2s);
      if (got && got->status != 202) return got;
      std::this_thread::sleep_for(50ms);
    }
    return got;
  };
  struct scenario {
    const char* name;
    const char* binary;
    std::vector<std::string> env;
    int answer;
  };
  const scenario scenarios[] = {
      {"product without a display", OXAE_BRIDGE_BINARY, {}, 403},
      {"test host whose person agrees", OXAE_TESTHOST_BINARY, {"OXAE_TEST_WEBSITE=yes"}, 200},
  };
  for (const auto& each : scenarios) {
    SCOPED_TRACE(each.name);
    const std::string own(64, 'a');
    const std::string later(64, 'b');
    pid_t primary = start({"corvane://open?state=" + own}, "primary", each.env, each.binary);
    ASSERT_TRUE(waitFor([&] { return httpCall("GET", "127.0.0.1", 8876, "/api/health", {{"Host", "127.0.0.1:8876"}}, "", 1s).has_value(); }, 30s))
        << readAll(root / "primary.err");
    EXPECT_EQ(finish(start({"corvane://open?state=" + later}, "later", each.env, each.binary), 30s), 0);
    EXPECT_EQ(readAll(root / "later.err"), "");
    for (const auto& state : {own, later}) {
      auto got = answered(state);
      ASSERT_TRUE(got) << state;
      EXPECT_EQ(got->status, each.answer) << state << " " << got->body;
      if (got->status != 200) continue;
      auto linked = parseJSON(got->body);
      ASSERT_TRUE(linked);
      headerList withToken = site;
      withToken.emplace_back("X-Corvane-Host", linked->value("token", ""));
      auto sharing = httpCall("GET", "127.0.0.1", 8876, "/web-api/state", withToken, "", 2s);
      ASSERT_TRUE(sharing);
      EXPECT_EQ(sharing->status, 200) << sharing->body;
    }
    auto never = httpCall("GET", "127.0.0.1", 8876, "/web-api/link?state=" + std::string(64, 'c'), site, "", 2s);
    ASSERT_TRUE(never);
    EXPECT_EQ(never->status, 404);
    quitBridge();
    EXPECT_EQ(finish(primary, 30s), 0) << readAll(root / "primary.err");
  }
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

// Another program on the port while no bridge runs: the new bridge says so and ends, and
// its lock goes with it.
TEST_F(TwoProcesses, PortHeldByAnotherProgramIsReportedAndEnds) {
  speakIndonesian();
  int holder = listenOnBridgePort();
  ASSERT_GE(holder, 0) << "127.0.0.1:8876 is taken; run this test in a network namespace of its own";
  EXPECT_EQ(finish(start({}, "blocked"), 30s), 0);
  EXPECT_EQ(readAll(root / "blocked.err"), std::string("Oxae-bridge: ") + portText + "\n");
  EXPECT_EQ(readAll(root / "blocked.out"), "");  // it never served
  int lock = holdInstanceLock();
  EXPECT_GE(lock, 0) << "the ended bridge still holds the single-instance lock";
  if (lock >= 0) ::close(lock);
  ::close(holder);
}

// A running bridge that gives no usable answer is probed exactly 100 times before the later
// start gives up with the not-ready text; from the 101st probe on the stand-in would answer
// with this very version, so one probe too many shows as a silent hand-off. Each probe is
// closed unanswered, or (the slow one) answered only after the probe's own time limit made
// the caller hang up — a late answer must not count.
TEST_F(TwoProcesses, RunningBridgeThatNeverAnswersInTimeGetsHundredProbes) {
  speakIndonesian();
  int lock = holdInstanceLock();
  ASSERT_GE(lock, 0);
  struct scenario {
    const char* name;
    int lateAnswers;  // the first probes answered only after the caller gave up
  };
  for (const scenario& each : {scenario{"never answers", 0}, scenario{"answers too slowly", 3}}) {
    SCOPED_TRACE(each.name);
    standIn bridge([&](int number, const standIn::request&) {
      if (number > 100) return standIn::answer{standIn::answerKind::now, 200, sameVersionHealth};
      if (number <= each.lateAnswers) return standIn::answer{standIn::answerKind::late, 200, sameVersionHealth};
      return standIn::answer{standIn::answerKind::none, 0, ""};
    });
    ASSERT_TRUE(bridge.listening());
    EXPECT_EQ(finish(start({}, "later"), 120s), 0);
    EXPECT_EQ(readAll(root / "later.err"), std::string("Oxae-bridge: ") + notReadyText + "\n");
    auto probes = bridge.requests();
    EXPECT_EQ(probes.size(), 100u);
    for (const auto& probe : probes) {
      EXPECT_EQ(probe.method + " " + probe.path, "GET /api/health");
    }
  }
  ::close(lock);
}

// A phone-engine link handed to a bridge of this version that does not take it: a hand-off
// that never completes (closed, or answered after its time limit) and one the bridge refuses
// each give their own text. The link travels as the JSON the bridge expects.
TEST_F(TwoProcesses, RefusedPhoneEngineHandOffsShowTheirTexts) {
  speakIndonesian();
  int lock = holdInstanceLock();
  ASSERT_GE(lock, 0);
  struct scenario {
    const char* name;
    standIn::answer handOff;
    const char* shown;
  };
  const scenario scenarios[] = {
      {"closed unanswered", {standIn::answerKind::none, 0, ""}, engineNotReadyText},
      {"accepted too late", {standIn::answerKind::late, 202, R"({"accepted":true})"}, engineNotReadyText},
      {"queue full", {standIn::answerKind::now, 429, "Busy\n"}, busyText},
      {"closing", {standIn::answerKind::now, 503, "Closing\n"}, busyText},
  };
  for (const auto& each : scenarios) {
    SCOPED_TRACE(each.name);
    standIn bridge([&](int, const standIn::request& request) {
      if (request.path == "/api/health") return standIn::answer{standIn::answerKind::now, 200, sameVersionHealth};
      return each.handOff;
    });
    ASSERT_TRUE(bridge.listening());
    EXPECT_EQ(finish(start({"sedrin://open"}, "link"), 60s), 0);
    EXPECT_EQ(readAll(root / "link.err"), std::string("Oxae-bridge: ") + each.shown + "\n");
    auto requests = bridge.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method + " " + requests[0].path, "GET /api/health");
    EXPECT_EQ(requests[1].method + " " + requests[1].path, "POST /internal/mobile-link");
    EXPECT_EQ(requests[1].contentType, "application/json");
    auto sent = parseJSON(requests[1].body);
    ASSERT_TRUE(sent) << requests[1].body;
    ASSERT_TRUE(sent->is_object());
    EXPECT_EQ(sent->size(), 1u);
    EXPECT_EQ(sent->value("uri", ""), "sedrin://open");
  }
  ::close(lock);
}

}  // namespace
}  // namespace oxae
