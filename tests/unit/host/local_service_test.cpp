// The local service over real loopback sockets: the checks, routes and body rules.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/http_client.h"
#include "base/http_server.h"
#include "base/settings.h"
#include "host/bridge.h"
#include "host/local_service.h"

namespace oxae {
namespace {
using namespace std::chrono_literals;

// Each test gets its own temp directory, replaced global settings, and a fresh bridge whose
// profile directory lives in that temp directory. It also gets a loopback server whose serve loop
// runs on a background thread and hands every request to serveHTTP with that bridge.
class LocalService : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array; root keeps a
    // copy of the resulting path.
    char pattern[] = "/tmp/oxae-svc-XXXXXX";
    root = mkdtemp(pattern);
    settings s;
    s.mirrorOrigin = "https://127.0.0.1:9";  // a session started here fails fast, on loopback
    s.mobileOrigin = "https://mobile.test";
    replaceSettings(s);
    owner = newBridge();
    {
      // profileDir is written under profileMu, in an inner scope so the lock is released before
      // the server starts taking requests.
      mutexLock lock(owner->profileMu);
      owner->profileDir = root + "/cache/Corvane";
    }
    // Port 0 lets the OS choose a free port; server->port() reports the real one to call() and the
    // raw-socket tests.
    auto listening = httpServer::listen("127.0.0.1", 0, httpLimits{});
    ASSERT_TRUE(listening);
    server = std::move(*listening);
    // serve blocks until close(), so it runs on its own thread; every request is routed to
    // serveHTTP with the fixture's bridge.
    serving = std::thread([this] { server->serve([this](const httpRequest& r) { return serveHTTP(*owner, r); }); });
  }

  // Order matters: close() makes serve return so join() cannot hang, the bridge is stopped only
  // once no request can reach it, and the directory is removed last.
  void TearDown() override {
    server->close();
    serving.join();
    owner->stop();
    std::filesystem::remove_all(root);
  }

  result<httpResult> call(const std::string& method, const std::string& path, headerList headers = {},
                          const std::string& body = "") {
    bool hasHost = false;
    for (auto& [name, value] : headers) hasHost |= name == "Host";
    if (!hasHost) headers.emplace_back("Host", "127.0.0.1:8876");
    return httpCall(method, "127.0.0.1", server->port(), path, headers, body, 5s);
  }

  // Appends the bridge's current token as X-Session, which every route but /api/health requires.
  headerList withToken(headerList more = {}) {
    more.emplace_back("X-Session", owner->token);
    return more;
  }

  std::string root;
  std::unique_ptr<bridge> owner;
  std::unique_ptr<httpServer> server;
  std::thread serving;
};

TEST_F(LocalService, HostAndOriginPairs) {
  struct row {
    const char* host;
    const char* origin;  // nullptr: none
    int status;
  };
  const row cases[] = {
      {"127.0.0.1:8876", nullptr, 200},
      {"localhost:8876", nullptr, 200},
      {"127.0.0.1:8876", "http://127.0.0.1:8876", 200},
      {"localhost:8876", "http://localhost:8876", 200},
      {"127.0.0.1:8876", "http://localhost:8876", 403},
      {"localhost:8876", "http://127.0.0.1:8876", 403},
      {"127.0.0.1:8876", "https://127.0.0.1:8876", 403},
      {"127.0.0.1:8876", "http://evil.example", 403},
      {"LOCALHOST:8876", nullptr, 403},
      {"127.0.0.1", nullptr, 403},
      {"evil.example", nullptr, 403},
  };
  for (const auto& c : cases) {
    headerList headers{{"Host", c.host}};
    if (c.origin) headers.emplace_back("Origin", c.origin);
    // /api/health needs no token, so only the Host/Origin check decides the status here.
    auto got = call("GET", "/api/health", headers);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, c.status) << c.host << " " << (c.origin ? c.origin : "-");
    if (c.status == 403) EXPECT_EQ(got->body, "Host/Origin ditolak\n");
  }
}

// Only GET /api/health works without X-Session. POST /api/health gives 403 without the token but
// 404 with it, so the token check runs before the route lookup. Tokens one character short or
// long, or 64 zeros, are refused. Paths are matched exactly and case-sensitively, with no trailing
// slash.
TEST_F(LocalService, HealthNeedsNoTokenOtherRoutesDo) {
  auto health = call("GET", "/api/health");
  EXPECT_EQ(health->body, "{\"app\":\"Corvane\",\"bridgeVersion\":\"1.0-rc20\",\"desktop\":true,\"version\":\"1.3-rc8\"}\n");
  struct row {
    std::string method, path, token;
    int status;
  };
  const std::string& t = owner->token;
  const row cases[] = {
      {"POST", "/api/health", t, 404},
      {"POST", "/api/health", "", 403},
      {"GET", "/api/state", "", 403},
      {"GET", "/api/state", t.substr(1), 403},
      {"GET", "/api/state", t + "0", 403},
      {"GET", "/api/state", std::string(64, '0'), 403},
      {"GET", "/api/state", t, 200},
      {"GET", "/api/state/", t, 404},
      {"GET", "/api/State", t, 404},
      {"POST", "/api/state", t, 404},
      {"GET", "/api/nothing", t, 404},
  };
  for (const auto& c : cases) {
    headerList headers;
    // An empty token means the header is left out entirely rather than sent empty.
    if (!c.token.empty()) headers.emplace_back("X-Session", c.token);
    auto got = call(c.method, c.path, headers);
    ASSERT_TRUE(got);
    // Logs only the token length, keeping the token itself out of test output.
    EXPECT_EQ(got->status, c.status) << c.method << " " << c.path << " token " << c.token.size();
    if (c.status == 403) {
      EXPECT_EQ(got->body, "{\"error\":\"Muat ulang halaman Corvane\"}\n");
    } else if (c.status == 404) {
      EXPECT_EQ(got->body, "404 page not found\n");
    }
  }
}

// The served page carries the token inside a content attribute, with the __TOKEN__ placeholder
// fully replaced. Only the listed top-level files are served: nested paths, a doubled slash and a
// dot-dot path give 404. Only GET is accepted, so HEAD gives 404 even for existing files.
TEST_F(LocalService, StaticFilesAndSecurityHeaders) {
  auto page = call("GET", "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("content=\"" + owner->token + "\""), std::string::npos);
  EXPECT_EQ(page->body.find("__TOKEN__"), std::string::npos);
  EXPECT_EQ(call("GET", "/index.html")->body, page->body);
  const std::pair<const char*, int> cases[] = {
      {"/app.js", 200}, {"/share-ui.js", 200}, {"/styles.css", 200}, {"/logo.svg", 200},
      {"/developer-logo.jpg", 200}, {"/licenses.txt", 200}, {"/assets/index.html", 404}, {"/nothing.js", 404},
      {"//index.html", 404}, {"/../index.html", 404},
  };
  for (const auto& [path, status] : cases) EXPECT_EQ(call("GET", path)->status, status) << path;
  EXPECT_EQ(call("POST", "/")->status, 404);
  EXPECT_EQ(call("HEAD", "/")->status, 404);
  EXPECT_EQ(call("HEAD", "/index.html")->status, 404);
}

// Host: evil makes this a rejected request, so the headers are shown to be present even on a
// refusal; Connection: close lets the read loop end at EOF.
TEST_F(LocalService, EveryReplyCarriesTheSecurityHeaders) {
  // Read raw headers: our client keeps only status and body.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server->port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string request = "GET /nothing HTTP/1.1\r\nHost: evil\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string response;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) response.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  for (const char* header : {"Cache-Control: no-store", "X-Content-Type-Options: nosniff", "X-Frame-Options: DENY",
                             "Referrer-Policy: no-referrer", "Content-Security-Policy: default-src 'self'; script-src 'self';",
                             "Content-Type: text/plain; charset=utf-8"}) {
    EXPECT_NE(response.find(header), std::string::npos) << header;
  }
  // Searching again just past the first match finds no second nosniff. If there is none at all,
  // npos + 1 wraps to 0 and this search also finds nothing, so absence is reported by the loop
  // above.
  EXPECT_EQ(response.find("nosniff", response.find("nosniff") + 1), std::string::npos) << "nosniff twice";
}

TEST_F(LocalService, MobileHandoff) {
  const std::string good = R"({"uri":"sedrin://open"})";
  struct row {
    std::string method;
    headerList headers;
    std::string body;
    int status;
    const char* text;
  };
  const row cases[] = {
      {"POST", {{"Content-Type", "application/json"}}, good, 202, "{\"accepted\":true}\n"},
      {"GET", {{"Content-Type", "application/json"}}, good, 403, "Native handoff only\n"},
      {"POST", {{"Content-Type", "application/json; charset=utf-8"}}, good, 403, "Native handoff only\n"},
      {"POST", {}, good, 403, "Native handoff only\n"},
      {"POST", {{"Content-Type", "application/json"}, {"Origin", "http://127.0.0.1:8876"}}, good, 403, "Native handoff only\n"},
      {"POST", {{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "none"}}, good, 403, "Native handoff only\n"},
      {"POST", {{"Content-Type", "application/json"}}, R"({"uri":"sedrin://open","x":1})", 400, "Invalid handoff\n"},
      {"POST", {{"Content-Type", "application/json"}}, R"({"uri":1})", 400, "Invalid handoff\n"},
      {"POST", {{"Content-Type", "application/json"}}, R"({"uri":"corvane://open"})", 400, "Invalid Ombrix link\n"},
      {"POST", {{"Content-Type", "application/json"}}, R"({"uri":"sedrin://nope"})", 400, "Invalid Ombrix link\n"},
  };
  for (const auto& c : cases) {
    auto got = call(c.method, "/internal/mobile-link", c.headers, c.body);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, c.status) << c.body;
    EXPECT_EQ(got->body, c.text) << c.body;
  }
  // One was queued above; seven more fill the queue, the ninth is refused.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(call("POST", "/internal/mobile-link", {{"Content-Type", "application/json"}}, good)->status, 202);
  // Queue capacity is eight: the table's one accepted call plus the seven above fill it.
  auto busy = call("POST", "/internal/mobile-link", {{"Content-Type", "application/json"}}, good);
  EXPECT_EQ(busy->status, 429);
  EXPECT_EQ(busy->body, "Busy\n");
  // After exit() the route answers 503 instead of queuing.
  owner->exit();
  auto closing = call("POST", "/internal/mobile-link", {{"Content-Type", "application/json"}}, good);
  EXPECT_EQ(closing->status, 503);
  EXPECT_EQ(closing->body, "Closing\n");
  signal idle;
  auto queued = owner->launches.next(idle);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->module, "mobile");
}

// The body limit is 16384 bytes. exact is the 15-byte object plus 16369 spaces, which is accepted,
// while one more byte is refused. Field names are matched ignoring case ("MODE" passes), but mode
// values are not ("AUTO" fails). Unknown fields, trailing data and a second object are refused, as
// is a non-HTTPS server.
TEST_F(LocalService, StartBodiesAreDecodedStrictly) {
  auto start = [&](const std::string& body) { return call("POST", "/api/start", withToken(), body); };
  std::string padded = R"({"mode":"auto"})";
  std::string exact = padded + std::string(16384 - padded.size(), ' ');
  struct row {
    std::string body;
    int status;
    const char* error;
  };
  const row cases[] = {
      {R"({"mode":"auto","extra":1})", 400, "Permintaan tidak valid"},
      {R"({"mode":"auto"}{"mode":"auto"})", 400, "Permintaan tidak valid"},
      {R"({"mode":"auto"} x)", 400, "Permintaan tidak valid"},
      {exact + " ", 400, "Permintaan tidak valid"},
      {std::string(100000, ' '), 400, "Permintaan tidak valid"},
      {R"({"mode":"AUTO"})", 400, "Mode koneksi tidak valid"},
      {R"({"server":"http://x","mode":"auto"})", 400, "Gunakan alamat server HTTPS tanpa path, query, atau kata sandi"},
      {exact, 200, nullptr},
      {R"({"MODE":"direct"})", 200, nullptr},
  };
  for (const auto& c : cases) {
    auto got = start(c.body);
    ASSERT_TRUE(got) << c.body.substr(0, 40);
    EXPECT_EQ(got->status, c.status) << c.body.substr(0, 40);
    if (c.error) {
      EXPECT_EQ(got->body, "{\"error\":\"" + std::string(c.error) + "\"}\n");
    }
  }
  // The accepted starts try the loopback mirror origin set in SetUp and fail quickly; stop still
  // reports the stopped state.
  auto stopped = call("POST", "/api/stop", withToken());
  EXPECT_EQ(stopped->status, 200);
  EXPECT_NE(stopped->body.find("\"state\":\"stopped\""), std::string::npos);
}

// While deployRunning is set, a profile import is refused with 409 before its body is parsed, as
// the non-JSON body shows. The flag is written under deployMu.
TEST_F(LocalService, ProfileRoutesAndAbout) {
  {
    mutexLock lock(owner->deployMu);
    owner->deployRunning = true;
  }
  auto during = call("POST", "/api/profile", withToken(), "not even json");
  EXPECT_EQ(during->status, 409);
  EXPECT_EQ(during->body, "{\"error\":\"Tunggu penyiapan selesai sebelum mengganti profil\"}\n");
  {
    mutexLock lock(owner->deployMu);
    owner->deployRunning = false;
  }
  EXPECT_EQ(call("GET", "/api/profile/export", withToken())->body, "{\"error\":\"Belum ada profil PC\"}\n");
  // A 40-character server key for the imported profile.
  std::string key(40, 'k');
  auto imported = call("POST", "/api/profile", withToken(),
                       R"({"kind":"corvane-pc-profile","version":1,"server":"https://relay.example/","serverKey":")" + key +
                           R"(","ready":false})");
  ASSERT_EQ(imported->status, 200) << imported->body;
  EXPECT_NE(imported->body.find("\"configured\":true"), std::string::npos);
  auto exported = call("GET", "/api/profile/export", withToken());
  EXPECT_EQ(exported->status, 200);
  // The trailing slash given on import is gone in the export.
  EXPECT_NE(exported->body.find("\"server\":\"https://relay.example\""), std::string::npos);
  // websiteSetup: whether this build can publish the website (only the Windows build can).
  const std::string logPath = root + "/cache/Oxa-bridge/bridge.log";
  for (bool windowsBuild : {false, true}) {
    owner->windowsBuild = windowsBuild;
    auto about = call("GET", "/api/about", withToken());
    EXPECT_EQ(about->body, "{\"logPath\":\"" + logPath + "\",\"version\":\"1.3-rc8\",\"websiteSetup\":" +
                               (windowsBuild ? "true" : "false") + "}\n");
  }
}

TEST_F(LocalService, ExitAnswersBeforeRaisingQuit) {
  // The request is built by hand so serveHTTP can be called directly, without a socket, to look at
  // the reply before it is written.
  httpRequest request{"POST", "/api/exit", "/api/exit", {{"Host", "127.0.0.1:8876"}, {"X-Session", owner->token}}, "", false};
  auto reply = serveHTTP(*owner, request);
  EXPECT_EQ(reply.body, "{\"stopping\":true}\n");
  // Quit is still not raised after serveHTTP returns; it is raised only by the afterWrite hook, so
  // the answer can be sent before shutdown begins.
  EXPECT_FALSE(owner->quit.raised());
  ASSERT_TRUE(reply.afterWrite);
  reply.afterWrite();
  EXPECT_TRUE(owner->quit.raised());
  // Over the wire too: the answer arrives and the signal follows.
  auto got = call("POST", "/api/exit", withToken());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
}

// 200 connections rotate through five kinds: bad Host, bad Origin, a 10000-byte header, a header
// cut off mid-line and non-HTTP bytes. Afterwards the service must still answer health.
TEST_F(LocalService, HostileRequestsNeverStopTheService) {
  auto raw = [&](const std::string& bytes, bool waitForClose) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect skips that round without failing the test.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return;
    }
    (void)!::write(fd, bytes.data(), bytes.size());
    // Only the oversized header and the garbage bytes wait for the server to close the connection;
    // the other kinds close from the client side at once.
    if (waitForClose) {
      char chunk[1024];
      while (::read(fd, chunk, sizeof chunk) > 0) {
      }
    }
    ::close(fd);
  };
  for (int i = 0; i < 200; ++i) {
    switch (i % 5) {
      case 0: raw("GET /api/state HTTP/1.1\r\nHost: evil\r\n\r\n", false); break;
      case 1: raw("GET / HTTP/1.1\r\nHost: 127.0.0.1:8876\r\nOrigin: http://evil\r\n\r\n", false); break;
      case 2: raw("GET / HTTP/1.1\r\nHost: 127.0.0.1:8876\r\nX-Big: " + std::string(10000, 'a') + "\r\n\r\n", true); break;
      case 3: raw("GET / HTTP/1.1\r\nHost: 127.0", false); break;  // a header that never ends
      case 4: raw("\x16\x03\x01garbage\r\n\r\n", true); break;
    }
  }
  auto still = call("GET", "/api/health");
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, 200);
}

}  // namespace
}  // namespace oxae
