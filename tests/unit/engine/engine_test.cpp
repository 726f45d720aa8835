// The engine's service over real loopback HTTP: the access layer every request passes,
// the desktop link's tickets, settings, stop, the runtime file and the program folder's
// files. The engine listens on a free port; requests name the Host the browser would.

#include "engine/engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/http_client.h"
#include "base/json.h"
#include "engine/access.h"
#include "engine/runtime_file.h"

namespace oxae {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives a real engine over loopback to pin down what it answers: the access checks made on each
// request's head, the desktop link's ticket redemption, settings, stop, the runtime file and the
// files served from the program folder. The engineTest fixture builds a temporary program folder
// and starts the engine on port 0. The engine's wall clock reads an atomic that starts at now, so
// ticket ages are exact seconds. Requests name port 8766 in Host whatever port was bound, so the
// Host check passes. call and local go through httpCall, while rawConnection sends exact bytes to
// see how the engine treats a head whose body never comes, or a slow reader.
constexpr double now = 1'700'000'000.0;
// Exact body of every refusal for a missing, wrong or stale token, compared byte for byte in the
// rows below.
constexpr const char* staleSession = R"({"error":"Sesi berubah. Sambungkan ulang penghubung atau muat ulang halaman lokal."})";
// Never passed to allowOrigin; it is admitted only where a ticket naming it is redeemed.
constexpr const char* website = "https://ombrix.example";
// Admitted through allowOrigin in the access-layer test, so its rows with a valid token get the
// full CORS headers.
constexpr const char* admitted = "https://admitted.example:8443";

// Parent folders are made first so nested paths such as vendor/xterm.css work; the stream is a
// temporary, so the file is flushed and closed before this returns.
void writeFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// The whole file as bytes; when the file cannot be opened nothing is inserted and the result is
// empty.
std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Header names match case-insensitively and the first match wins; nullopt when absent, which the
// EXPECT_FALSE checks on CORS headers rely on.
std::optional<std::string> headerOf(const httpResult& answer, std::string_view name) {
  for (const auto& [key, value] : answer.headers) {
    if (equalFoldASCII(key, name)) return value;
  }
  return std::nullopt;
}

// What came back on a connection of its own that sent these bytes and nothing more, read
// until the engine closed it. The socket stays open for writing, as that of a client still
// to send its body would. The bound only keeps a broken engine from hanging the test.
// recvBuffer, when set, is the socket's receive buffer (set before connecting).
class rawConnection {
 public:
  // A failed connect is not thrown: connected_ records it, so send returns false and readUntil
  // returns at once.
  explicit rawConnection(std::uint16_t port, int recvBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A small receive buffer limits how much the client side can hold ahead of what the test has
    // read; the download test uses this.
    if (recvBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &recvBuffer, sizeof recvBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~rawConnection() { ::close(fd_); }
  rawConnection(const rawConnection&) = delete;
  rawConnection& operator=(const rawConnection&) = delete;

  bool send(std::string_view bytes) {
    while (connected_ && !bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a connection the engine has already closed into an error
      // return instead of SIGPIPE ending the test process; partial sends loop on the rest.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      // An error or a zero-byte send gives false, which the callers' ASSERT_TRUE turns into a
      // failed row.
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return connected_;
  }

  // Reads until at least count bytes have come in all (SIZE_MAX: until the engine closes).
  void readUntil(std::size_t count, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    char chunk[65536];
    // Ends on close, on reaching count or at the deadline; a deadline leaves closed false, which
    // the refusal test reports as the engine waiting for the body.
    while (connected_ && !closed && received.size() < count) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd watched{fd_, POLLIN, 0};
      // A poll timeout or interruption just loops back, and the next pass sees the deadline has
      // passed.
      if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) continue;
      // recv asks for no more than is still wanted, so received never passes count: with count =
      // headEnd() + taken it holds exactly that many bytes. With SIZE_MAX each read is one chunk.
      ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, count - received.size()), 0);
      // Zero is an orderly close and a negative value an error; both count as the engine having
      // ended the connection.
      if (n <= 0) {
        closed = true;
        return;
      }
      received.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The answer's parts, once its head has come.
  std::size_t headEnd() const {
    // Offset just past the blank line; for a head whose CRLFCRLF starts at 96 the body starts at
    // 100. npos until the whole head has come.
    auto end = received.find("\r\n\r\n");
    return end == std::string::npos ? std::string::npos : end + 4;
  }
  // Reads the three digits after "HTTP/1.1 "; anything shorter or not HTTP/1.1 gives 0, which no
  // row expects.
  int status() const { return received.size() >= 12 && received.starts_with("HTTP/1.1 ") ? std::stoi(received.substr(9, 3)) : 0; }
  std::optional<std::string> header(std::string_view name) const {
    // Only the head is searched, or what has come of it so far, so body text never matches a
    // header name.
    std::string_view head = std::string_view(received).substr(0, std::min(headEnd(), received.size()));
    // Scanning starts at the first CRLF, so the status line is skipped; each line runs to the next
    // CRLF, and the last header ends at the blank line's CRLF.
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
      // Where no further CRLF exists the length wraps around, and substr takes the rest of the
      // head.
      auto line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
      auto colon = line.find(':');
      if (colon != std::string_view::npos && equalFoldASCII(line.substr(0, colon), name)) {
        // Leading spaces after the colon are dropped; trailing ones are kept.
        auto value = line.substr(colon + 1);
        while (value.starts_with(' ')) value.remove_prefix(1);
        return std::string(value);
      }
    }
    return std::nullopt;
  }
  // Whatever has come after the head, complete or not; empty until the head is whole.
  std::string body() const { return headEnd() == std::string::npos ? std::string() : received.substr(headEnd()); }
  // As an httpResult, for the checks shared with httpCall's answers.
  httpResult asResult() const {
    // Only these five headers are copied, which are all that expectSecurityHeaders and the
    // Access-Control-Allow-Origin check read.
    httpResult out;
    out.status = status();
    out.body = body();
    for (const char* name : {"Cache-Control", "X-Content-Type-Options", "X-Frame-Options", "Content-Security-Policy",
                             "Access-Control-Allow-Origin"}) {
      if (auto value = header(name)) out.headers.emplace_back(name, *value);
    }
    return out;
  }

  // Public so tests can show the raw bytes when a status does not match.
  std::string received;
  bool closed = false;  // the engine ended the connection

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Every answer that is not a WebSocket carries these.
void expectSecurityHeaders(const httpResult& answer, const std::string& row) {
  EXPECT_EQ(headerOf(answer, "Cache-Control"), "no-store") << row;
  EXPECT_EQ(headerOf(answer, "X-Content-Type-Options"), "nosniff") << row;
  EXPECT_EQ(headerOf(answer, "X-Frame-Options"), "DENY") << row;
  // The policy names port 8766 even though the test engine listens on a port of the system's
  // choosing, so the header is fixed rather than derived from the bound port.
  EXPECT_EQ(headerOf(answer, "Content-Security-Policy"),
            "default-src 'self'; script-src 'self'; worker-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
            "data:; connect-src 'self' http://127.0.0.1:8766 ws://127.0.0.1:8766 ws://localhost:8766; frame-ancestors "
            "'none'")
      << row;
}

// Each test gets its own temporary root with a program folder, and a state folder used only in
// desktop mode.
class engineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array, not a
    // literal.
    char pattern[] = "/tmp/ombrix-engine-test-XXXXXX";
    root = mkdtemp(pattern);
    program = root / "program";
    state = root / "state";
    writeFile(program / "version.json", R"({"version": "9.9.9-test", "bridgeVersion": "x"})");
    // Both __TOKEN__ placeholders are replaced by the session token when the page is served, as
    // the static-file test checks.
    writeFile(program / "index.html", "<meta name=\"ombrix-session\" content=\"__TOKEN__\"><p>__TOKEN__</p>");
    writeFile(program / "app.js", "export const ok = true;\n");
    writeFile(program / "vendor" / "xterm.css", ".xterm {}\n");
  }

  void TearDown() override {
    // The engine is destroyed before its folders are removed, so it no longer serves from them or
    // writes to them.
    ombrix.reset();
    fs::remove_all(root);
  }

  // Starts an engine, in desktop mode when desktop; configure runs before it serves.
  void start(bool desktop, const std::function<void(engine&)>& configure = {}) {
    engineConfig config;
    config.programFolder = program;
    // Without a state folder the engine is not in desktop mode, which the link and stop tests
    // outside desktop mode rely on.
    if (desktop) config.stateFolder = state;
    // A path never created, which the state test sees as adb_found false.
    config.adbPath = root / "no-adb";
    // Port 0 lets the system pick a free port; port() reports it.
    config.port = 0;
    auto made = engine::create(config);
    ASSERT_TRUE(made) << made.error().text;
    ombrix = std::move(*made);
    // Set before start so every ticket age is measured against the test's clock; the clock is
    // atomic because engine threads read it.
    ombrix->wallClock = [this] { return clock.load(); };
    // configure runs before start, so added routes, hooks and admitted origins are in place before
    // the first request.
    if (configure) configure(*ombrix);
    auto started = ombrix->start();
    ASSERT_TRUE(started) << started.error().text;
  }

  httpResult call(const std::string& method, const std::string& path, headerList headers = {}, const std::string& body = {},
                  const std::string& host = "127.0.0.1:8766") {
    headers.emplace_back("Host", host);
    auto answer = httpCall(method, "127.0.0.1", ombrix->port(), path, headers, body, 10s);
    EXPECT_TRUE(answer) << method << " " << path << ": " << (answer ? "" : answer.error().text);
    // A transport failure is recorded above and yields an empty result with status 0, so the
    // caller's own checks fail too.
    return answer ? *answer : httpResult{};
  }

  // A local page's call with the session token.
  httpResult local(const std::string& method, const std::string& path, const std::string& body = {}) {
    return call(method, path, {{"X-Session", ombrix->token()}}, body);
  }

  void writeTicket(const std::string& linkState, const std::string& text) {
    // Tickets live at tickets/<state>.json under the state folder.
    writeFile(state / "tickets" / (linkState + ".json"), text);
  }

  static std::string ticket(double created, const std::string& origin) {
    // Keys are written in the order created, origin.
    return writeJSON(orderedJson{{"created", created}, {"origin", origin}});
  }

  httpResult link(const std::string& linkState, const std::string& origin) {
    headerList headers;
    // An empty origin sends no Origin header at all, as the "no Origin header" row needs.
    if (!origin.empty()) headers.emplace_back("Origin", origin);
    headers.emplace_back("Content-Type", "application/json");
    // The link request carries no token: a website asks for the link before it has one.
    return call("POST", "/api/desktop-link", headers, writeJSON(orderedJson{{"state", linkState}}));
  }

  fs::path root, program, state;
  std::atomic<double> clock{now};
  std::unique_ptr<engine> ombrix;
};

// Routes a feature would add, to show what the access layer does around them.
void addFeatureRoutes(engine& e) {
  // Echoes the path parameter, so a 200 with "session abc" shows the query token was accepted
  // under /ws/.
  e.routeRaw("GET", "/ws/{id}", [](const engineRequest& request) -> result<routeReply> {
    return routeReply{200, "text/plain", "session " + request.param("id"), {}, {}};
  });
  e.route(
      "POST", "/api/test/upload",
      [](const engineRequest& request) -> result<orderedJson> { return orderedJson{{"bytes", request.http.body.size()}}; },
      {.bodyLimit = 16384});
  e.route("POST", "/api/test/refuse", [](const engineRequest& request) -> result<orderedJson> {
    // Refuses with the request body as text; an empty body gets the engine's own default refusal
    // text, as the rows show.
    return fail(request.http.body);
  });
}

TEST_F(engineTest, AccessLayerAnswersEveryKindOfRequestInOrder) {
  start(true, [](engine& e) {
    addFeatureRoutes(e);
    e.allowOrigin(admitted);
  });
  const std::string token = ombrix->token();
  // noCors means no Allow-Origin header; fullCors means Allow-Origin echoing the Origin, plus
  // Vary, the allowed methods and headers, and Allow-Private-Network; originOnly means only
  // Allow-Origin and Vary.
  enum corsKind { noCors, fullCors, originOnly };
  struct row {
    std::string name, method, path, host;
    std::optional<std::string> origin;  // the Origin header, when one is sent
    std::string session, body;
    int status;
    std::optional<std::string> answer;  // the exact body, when it matters
    corsKind cors;
  };
  // none sends no Origin header, unlike "", which sends an empty one and is refused.
  const std::optional<std::string> none;
  // 8193 bytes, which /api/settings refuses with 413 under the default limit.
  const std::string big(8193, ' ');
  const std::vector<row> rows{
      {"health on 127.0.0.1", "GET", "/api/health", "127.0.0.1:8766", none, "", "", 200, std::nullopt, noCors},
      {"health on localhost", "GET", "/api/health", "localhost:8766", none, "", "", 200, std::nullopt, noCors},
      {"foreign Host", "GET", "/api/health", "evil.example:8766", none, "", "", 403, "Host ditolak.", noCors},
      {"other port in Host", "GET", "/api/health", "127.0.0.1:8767", none, "", "", 403, "Host ditolak.", noCors},
      {"local origin, same host", "GET", "/api/state", "127.0.0.1:8766", "http://127.0.0.1:8766", token, "", 200,
       std::nullopt, noCors},
      {"localhost origin on 127.0.0.1", "GET", "/api/state", "127.0.0.1:8766", "http://localhost:8766", token, "", 200,
       std::nullopt, noCors},
      {"127.0.0.1 origin on localhost", "GET", "/api/state", "localhost:8766", "http://127.0.0.1:8766", token, "", 200,
       std::nullopt, noCors},
      {"website not admitted", "GET", "/api/state", "127.0.0.1:8766", website, token, "", 403, websiteRefusedText, noCors},
      {"empty Origin", "GET", "/api/state", "127.0.0.1:8766", "", token, "", 403, websiteRefusedText, noCors},
      {"empty Origin, public route", "GET", "/api/health", "127.0.0.1:8766", "", "", "", 403, websiteRefusedText,
       noCors},
      {"website not admitted, public route", "GET", "/api/health", "127.0.0.1:8766", website, "", "", 403,
       websiteRefusedText, noCors},
      {"http website", "POST", "/api/desktop-link", "127.0.0.1:8766", "http://ombrix.example", "", "{}", 403,
       websiteRefusedText, noCors},
      {"origin with a path", "POST", "/api/desktop-link", "127.0.0.1:8766", "https://ombrix.example/", "", "{}", 403,
       websiteRefusedText, noCors},
      {"any website may ask for the link", "POST", "/api/desktop-link", "127.0.0.1:8766", website, "",
       R"({"state":"00"})", 202, R"({"pending":true})", fullCors},
      {"preflight of the link", "OPTIONS", "/api/desktop-link", "127.0.0.1:8766", website, "", "", 204, "", fullCors},
      {"preflight, website not admitted", "OPTIONS", "/api/state", "127.0.0.1:8766", website, "", "", 403,
       websiteRefusedText, noCors},
      {"preflight of the local page", "OPTIONS", "/api/state", "127.0.0.1:8766", none, "", "", 204, "", noCors},
      {"admitted website", "GET", "/api/state", "127.0.0.1:8766", admitted, token, "", 200, std::nullopt, fullCors},
      {"admitted website, stale token", "GET", "/api/state", "127.0.0.1:8766", admitted, "old", "", 403, staleSession,
       originOnly},
      {"no token", "GET", "/api/state", "127.0.0.1:8766", none, "", "", 403, staleSession, noCors},
      {"wrong token", "GET", "/api/state", "127.0.0.1:8766", none, token.substr(0, 42) + "x", "", 403, staleSession,
       noCors},
      {"token in the query off /ws/", "GET", "/api/state?token=" + token, "127.0.0.1:8766", none, "", "", 403,
       staleSession, noCors},
      {"token in the query on /ws/", "GET", "/ws/abc?token=" + token, "127.0.0.1:8766", none, "", "", 200,
       "session abc", noCors},
      {"X-Session on /ws/", "GET", "/ws/abc", "127.0.0.1:8766", none, token, "", 403, staleSession, noCors},
      {"unknown path without token", "GET", "/api/nothing", "127.0.0.1:8766", none, "", "", 403, staleSession, noCors},
      {"unknown path", "GET", "/api/nothing", "127.0.0.1:8766", none, token, "", 404, std::nullopt, noCors},
      {"known path, other method", "GET", "/api/settings", "127.0.0.1:8766", none, token, "", 404, std::nullopt,
       noCors},
      {"known public path, other method", "POST", "/api/health", "127.0.0.1:8766", none, "", "{}", 404, std::nullopt,
       noCors},
      {"body over the default limit", "POST", "/api/settings", "127.0.0.1:8766", none, token, big, 413, std::nullopt,
       noCors},
      {"body within a raised limit", "POST", "/api/test/upload", "127.0.0.1:8766", none, token, std::string(16384, 'x'),
       200, R"({"bytes":16384})", noCors},
      {"body over a raised limit", "POST", "/api/test/upload", "127.0.0.1:8766", none, token, std::string(16385, 'x'),
       413, std::nullopt, noCors},
      {"refusal of a route", "POST", "/api/test/refuse", "127.0.0.1:8766", none, token, "Ditolak.", 400,
       R"({"error":"Ditolak."})", noCors},
      {"refusal without text", "POST", "/api/test/refuse", "127.0.0.1:8766", none, token, "", 400,
       R"({"error":"Operasi melewati batas waktu."})", noCors},
      {"refusal to an admitted website", "POST", "/api/test/refuse", "127.0.0.1:8766", admitted, token, "Ditolak.", 400,
       R"({"error":"Ditolak."})", fullCors},
  };
  // All rows run in turn against one engine; the link row's state "00" has no ticket, so it
  // changes nothing for later rows.
  for (const auto& r : rows) {
    headerList headers;
    if (r.origin) headers.emplace_back("Origin", *r.origin);
    // An empty session sends no X-Session header.
    if (!r.session.empty()) headers.emplace_back("X-Session", r.session);
    httpResult answer = call(r.method, r.path, headers, r.body, r.host);
    EXPECT_EQ(answer.status, r.status) << r.name << ": " << answer.body;
    if (r.answer) {
      EXPECT_EQ(answer.body, *r.answer) << r.name;
    }
    // Refusals carry the same security headers as successful answers.
    expectSecurityHeaders(answer, r.name);
    auto allowOrigin = headerOf(answer, "Access-Control-Allow-Origin");
    if (r.cors == noCors) {
      EXPECT_FALSE(allowOrigin) << r.name;
      continue;
    }
    // The allowed origin is echoed exactly, so a missing header compares as nullopt against the
    // row's origin and fails.
    EXPECT_EQ(allowOrigin, r.origin) << r.name;
    EXPECT_EQ(headerOf(answer, "Vary"), "Origin") << r.name;
    if (r.cors == originOnly) {
      EXPECT_FALSE(headerOf(answer, "Access-Control-Allow-Methods")) << r.name;
      continue;
    }
    EXPECT_EQ(headerOf(answer, "Access-Control-Allow-Methods"), "GET, POST, OPTIONS") << r.name;
    EXPECT_EQ(headerOf(answer, "Access-Control-Allow-Headers"), "Content-Type, X-Session, X-Phone-Serial") << r.name;
    EXPECT_EQ(headerOf(answer, "Access-Control-Allow-Private-Network"), "true") << r.name;
  }
}

// Access is decided from the head: a request declaring a body its route would take (1 MiB
// of the 2 MiB an upload route allows) and sending none of it is refused at once when its
// Host, Origin or token is wrong; the engine neither waits for nor reads the body. So is a
// declared body over the route's own limit, and the answers the HTTP layer makes itself
// carry the same headers as the engine's.
TEST_F(engineTest, RefusesFromTheHeadWithoutWaitingForTheBody) {
  start(true, [](engine& e) {
    e.route(
        "POST", "/api/test/upload",
        [](const engineRequest& request) -> result<orderedJson> { return orderedJson{{"bytes", request.http.body.size()}}; },
        {.bodyLimit = 2 << 20});
  });
  const std::string token = ombrix->token();
  // Declares 1 MiB but no row sends it; a refusal must come from the head alone.
  const std::string oneMiB = "Content-Length: 1048576\r\n";
  struct row {
    std::string name;
    std::string request;  // everything sent: the head, and a body only where it says so
    int status;
    std::string answer;   // the exact body, when not empty
  };
  auto post = [&](const std::string& path, const std::string& headers) {
    // Ends with the blank line, so nothing follows the head unless a row appends it.
    return "POST " + path + " HTTP/1.1\r\n" + headers + "Content-Type: application/json\r\n\r\n";
  };
  const std::string localHost = "Host: 127.0.0.1:8766\r\n";
  const std::string session = "X-Session: " + token + "\r\n";
  // The chunked row sends one whole chunk of hex size 2001, which is 8193 bytes, with no final
  // chunk, so only refusing at the chunk passes. The row with a body sends Connection: close so
  // its connection also ends. The last two rows come from the HTTP layer itself: 400 for a
  // malformed request line, 431 for a head over 8 KiB.
  const std::vector<row> rows{
      {"wrong Host", post("/api/test/upload", "Host: evil.example\r\n" + session + oneMiB), 403, hostRefusedText},
      {"foreign Origin", post("/api/test/upload", localHost + "Origin: https://evil.example\r\n" + session + oneMiB), 403,
       websiteRefusedText},
      {"empty Origin", post("/api/test/upload", localHost + "Origin: \r\n" + session + oneMiB), 403, websiteRefusedText},
      {"no token", post("/api/test/upload", localHost + oneMiB), 403, staleSession},
      {"wrong token", post("/api/test/upload", localHost + "X-Session: old\r\n" + oneMiB), 403, staleSession},
      {"no route", post("/api/nothing", localHost + session + oneMiB), 404, ""},
      {"over the route's limit", post("/api/settings", localHost + session + oneMiB), 413, ""},
      {"over a raised limit", post("/api/test/upload", localHost + session + "Content-Length: 2097153\r\n"), 413, ""},
      {"chunked past the route's limit",
       post("/api/settings", localHost + session + "Transfer-Encoding: chunked\r\n") + "2001\r\n" + std::string(8193, 'x') +
           "\r\n",
       413, ""},
      {"a body within the limit, sent", post("/api/test/upload", localHost + session + "Content-Length: 2\r\nConnection: close\r\n") + "{}",
       200, R"({"bytes":2})"},
      {"malformed request line", "NOT HTTP\r\n\r\n", 400, ""},
      {"head over 8 KiB", "GET /api/health HTTP/1.1\r\n" + localHost + "X-Pad: " + std::string(9000, 'p') + "\r\n\r\n", 431,
       ""},
  };
  for (const auto& r : rows) {
    // A fresh connection per row, so one row's close cannot affect the next.
    rawConnection connection(ombrix->port());
    ASSERT_TRUE(connection.send(r.request)) << r.name;
    // Reads until the engine closes; only a close within 10 s passes the next check, so an engine
    // waiting for the body fails the row.
    connection.readUntil(SIZE_MAX, 10s);
    EXPECT_TRUE(connection.closed) << r.name << ": the engine waited for the body";
    EXPECT_EQ(connection.status(), r.status) << r.name << ": " << connection.received.substr(0, 300);
    if (!r.answer.empty()) {
      EXPECT_EQ(connection.body(), r.answer) << r.name;
    }
    // asResult lets the answers the HTTP layer makes be held to the same header check as the
    // engine's.
    expectSecurityHeaders(connection.asResult(), r.name);
  }
}

// The app download is read from disk as it goes out. While the client has taken only the
// start of a file larger than every buffer between them, the engine has not read its end
// yet: a change to the end made now is what arrives.
TEST_F(engineTest, LargeDownloadsAreReadFromDiskAsTheyGoOut) {
  start(false);
  // The engine's socket may buffer up to tcp_wmem's largest size; ours takes 128 KiB.
  std::size_t sendBuffer = 4 << 20;
  // tcp_wmem holds three numbers (minimum, default, maximum); reading into the same variable three
  // times keeps the last, the largest.
  std::ifstream(std::string("/proc/sys/net/ipv4/tcp_wmem")) >> sendBuffer >> sendBuffer >> sendBuffer;
  // The file is 8 MiB plus 12345 bytes larger than the largest send buffer; with a 4194304-byte
  // maximum that is 12595257 bytes, so most of the file cannot be buffered when the client has
  // read 1 MiB.
  const std::size_t size = sendBuffer + (8 << 20) + 12345;
  const std::size_t taken = 1 << 20;
  const std::size_t tail = 1 << 20;
  std::string original(size, '\0');
  // Letters a to z vary with position and with each 4096-byte block, so misplaced bytes would
  // show, and none equals the uppercase Z written later.
  for (std::size_t i = 0; i < size; ++i) original[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  writeFile(program / "downloads" / "Oxa.apk", original);

  // A 128 KiB receive buffer keeps the client side from soaking up the file.
  rawConnection connection(ombrix->port(), 128 << 10);
  ASSERT_TRUE(connection.send("GET /downloads/Oxa.apk HTTP/1.1\r\nHost: 127.0.0.1:8766\r\nConnection: close\r\n\r\n"));
  // Byte by byte up to the head's end, so nothing of the body is taken with it.
  for (int i = 0; i < 4096 && connection.headEnd() == std::string::npos && !connection.closed; ++i) {
    connection.readUntil(connection.received.size() + 1, 20s);
  }
  ASSERT_NE(connection.headEnd(), std::string::npos) << connection.received.substr(0, 300);
  EXPECT_EQ(connection.status(), 200);
  EXPECT_EQ(connection.header("Content-Length"), std::to_string(size));
  // readUntil caps each recv at what is still wanted, so exactly taken bytes of body arrive.
  connection.readUntil(connection.headEnd() + taken, 20s);
  ASSERT_EQ(connection.body().size(), taken);

  std::string changed(tail, 'Z');
  {
    // Opened for reading and writing so the file keeps its length and only its last tail bytes are
    // overwritten.
    std::fstream file(program / "downloads" / "Oxa.apk", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(size - tail));
    file.write(changed.data(), static_cast<std::streamsize>(tail));
  }
  // A 60 s bound, as over 12 MiB now flow through the small receive buffer.
  connection.readUntil(SIZE_MAX, 60s);
  EXPECT_TRUE(connection.closed);
  const std::string body = connection.body();
  ASSERT_EQ(body.size(), size);
  EXPECT_TRUE(body.compare(0, size - tail, original, 0, size - tail) == 0) << "the start is the file's";
  EXPECT_TRUE(body.compare(size - tail, tail, changed) == 0) << "the end was read before the client asked for it";
}

// The bridge reads runtime.json as soon as health answers: nothing can connect before the
// file is there.
TEST_F(engineTest, RuntimeFileIsWrittenBeforeAnythingCanConnect) {
  std::optional<int> healthWhileWriting;
  std::string writeError;
  start(true, [&](engine& e) {
    // The hook runs while start writes the runtime file and tries health on the engine's port; an
    // answer here would mean the engine served before the file existed.
    e.writeRuntime = [&e, &healthWhileWriting](const fs::path& folder, long pid, const std::string& token,
                                               const std::string& version) {
      // A refused or failed call leaves healthWhileWriting empty, which is what the test expects.
      auto answer = httpCall("GET", "127.0.0.1", e.port(), "/api/health", {{"Host", "127.0.0.1:8766"}}, "", 5s);
      if (answer) healthWhileWriting = answer->status;
      // The real writer still runs, so the file exists once start returns.
      return writeRuntimeFile(folder, pid, token, version);
    };
  });
  EXPECT_FALSE(healthWhileWriting) << "health answered " << healthWhileWriting.value_or(0) << " before runtime.json existed";
  EXPECT_TRUE(fs::exists(state / "runtime.json"));
  EXPECT_EQ(call("GET", "/api/health").status, 200);
}

TEST_F(engineTest, DesktopLinkRedeemsOnlyFreshTicketsOfItsOwnOrigin) {
  start(true);
  // 63 letters plus one distinct character per row give 64-character lowercase states, so no row
  // finds another row's ticket.
  const std::string stateOf = std::string(63, 'a');
  struct row {
    std::string name;
    std::optional<std::string> ticket;  // none: no ticket file
    std::string state;
    std::string origin;
    int status;
  };
  auto named = [&](char c) { return stateOf + c; };
  // Every refused ticket answers 202 pending, the same as a missing one. The accepted window runs
  // from 180 s old to 10 s ahead: 181 s old and 11 s ahead are refused. So are tickets over 2048
  // bytes, origins over 240 characters, a text created value, an uppercase state and a request
  // without an Origin header.
  const std::vector<row> rows{
      {"missing ticket", std::nullopt, named('0'), website, 202},
      {"ticket over 2048 bytes", ticket(now, website) + std::string(2049, ' '), named('1'), website, 202},
      {"ticket for another origin", ticket(now, "https://other.example"), named('2'), website, 202},
      {"created 181 s ago", ticket(now - 181, website), named('3'), website, 202},
      {"created 11 s ahead", ticket(now + 11, website), named('4'), website, 202},
      {"not JSON", std::string("created"), named('5'), website, 202},
      {"no created", writeJSON(orderedJson{{"origin", website}}), named('6'), website, 202},
      {"created as text", writeJSON(orderedJson{{"created", "1700000000"}, {"origin", website}}), named('7'), website, 202},
      {"state in upper case", ticket(now, website), std::string(64, 'A'), website, 202},
      {"no Origin header", ticket(now, website), named('8'), "", 202},
      {"origin over 240 characters", ticket(now, "https://" + std::string(240, 'a') + ".example"), named('9'),
       "https://" + std::string(240, 'a') + ".example", 202},
      {"created 180 s ago", ticket(now - 180, website), named('b'), website, 200},
      {"created 10 s ahead", ticket(now + 10, website), named('c'), website, 200},
  };
  for (const auto& r : rows) {
    // A row without a ticket writes no file.
    if (r.ticket) writeTicket(r.state, *r.ticket);
    httpResult answer = link(r.state, r.origin);
    EXPECT_EQ(answer.status, r.status) << r.name << ": " << answer.body;
    if (r.status == 202) {
      EXPECT_EQ(answer.body, R"({"pending":true})") << r.name;
      continue;
    }
    EXPECT_EQ(answer.body, writeJSON(orderedJson{{"token", ombrix->token()}, {"origin", r.origin}})) << r.name;
    // A redeemed ticket leaves neither its .json nor a .used file behind.
    EXPECT_FALSE(fs::exists(state / "tickets" / (r.state + ".json"))) << r.name;
    EXPECT_FALSE(fs::exists(state / "tickets" / (r.state + ".used"))) << r.name;
  }
}

TEST_F(engineTest, RedeemedTicketAdmitsItsWebsiteOnce) {
  start(true);
  const std::string linkState(64, 'f');
  const headerList asWebsite{{"Origin", website}, {"X-Session", ombrix->token()}};

  // The website is refused before any ticket is redeemed, even with a valid token.
  EXPECT_EQ(call("GET", "/api/state", asWebsite).status, 403) << "not admitted before its ticket";
  writeTicket(linkState, ticket(now - 5, website));
  httpResult first = link(linkState, website);
  ASSERT_EQ(first.status, 200) << first.body;
  auto granted = parseJSON(first.body);
  ASSERT_TRUE(granted);
  EXPECT_EQ((*granted)["token"], ombrix->token());
  // Redemption adds the ticket's origin to the admitted set.
  EXPECT_TRUE(ombrix->originAllowed(website));

  // Once admitted, the website's calls succeed and carry its origin in Allow-Origin.
  httpResult state = call("GET", "/api/state", asWebsite);
  EXPECT_EQ(state.status, 200) << state.body;
  EXPECT_EQ(headerOf(state, "Access-Control-Allow-Origin"), website);

  // The same state redeemed again finds no ticket and stays pending.
  httpResult again = link(linkState, website);
  EXPECT_EQ(again.status, 202);
  EXPECT_EQ(again.body, R"({"pending":true})");
}

TEST_F(engineTest, DesktopLinkOutsideDesktopModeStaysPending) {
  start(false);
  // The ticket is written under the root, as no state folder exists outside desktop mode; it is
  // still not redeemed.
  writeFile(root / "tickets" / (std::string(64, 'a') + ".json"), ticket(now, website));
  EXPECT_EQ(link(std::string(64, 'a'), website).status, 202);
  EXPECT_FALSE(ombrix->originAllowed(website));
}

TEST_F(engineTest, SettingsAcceptOnlyFiveSessions) {
  std::atomic<std::size_t> open{0};
  // openSessions is read on each settings request, so changing open between rows changes the
  // answer.
  start(false, [&](engine& e) { e.openSessions = [&] { return open.load(); }; });
  struct row {
    std::string body;
    std::size_t open;
    int status;
    std::string answer;
  };
  const std::string outOfRange = R"({"error":"Nilai kontrol di luar batas."})";
  // Only the integer 5 is accepted; 4, 6, a string, a fraction or a missing key get the same
  // out-of-range text. With 6 sessions open, even 5 is refused with its own text.
  const std::vector<row> rows{
      {R"({"maxSessions":5})", 0, 200, R"({"maxSessions":5})"},
      {R"({"maxSessions":6})", 0, 400, outOfRange},
      {R"({"maxSessions":4})", 0, 400, outOfRange},
      {R"({"maxSessions":"5"})", 0, 400, outOfRange},
      {R"({"maxSessions":5.5})", 0, 400, outOfRange},
      {R"({})", 0, 400, outOfRange},
      {R"({"maxSessions":5})", 6, 400, R"({"error":"Tutup sebagian sesi sebelum menurunkan batas jendela."})"},
  };
  for (const auto& r : rows) {
    open = r.open;
    httpResult answer = local("POST", "/api/settings", r.body);
    EXPECT_EQ(answer.status, r.status) << r.body;
    EXPECT_EQ(answer.body, r.answer) << r.body;
  }
}

TEST_F(engineTest, StopOutsideDesktopModeIsRefused) {
  start(false);
  httpResult answer = local("POST", "/api/desktop-stop", "{}");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, R"({"error":"Penghubung bukan milik peluncur desktop."})");
  EXPECT_FALSE(ombrix->stopRequested());
}

TEST_F(engineTest, StopInDesktopModeAnswersThenEnds) {
  start(true);
  // Without a token the stop is refused by the access layer before the route runs.
  EXPECT_EQ(call("POST", "/api/desktop-stop", {}, "{}").status, 403) << "the stop needs the token";
  EXPECT_FALSE(ombrix->stopRequested());
  httpResult answer = local("POST", "/api/desktop-stop", "{}");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"stopping":true})");
  // A stop answers first and ends afterwards; wait returns once it has.
  ombrix->wait();  // returns once the stop's moment has come
  EXPECT_TRUE(ombrix->stopRequested());
}

TEST_F(engineTest, RuntimeFileIsOwnerOnlyAndGoesWithItsEngine) {
  start(true);
  fs::path file = state / "runtime.json";
  struct stat info{};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The runtime file is readable and writable by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(state / "runtime.json.tmp"));
  auto written = parseJSON(readFile(file));
  ASSERT_TRUE(written);
  // Compares after reparsing, with keys in pid, token, version order, so only the values and their
  // order matter.
  EXPECT_EQ(writeJSON(*written),
            writeJSON(orderedJson{{"pid", ::getpid()}, {"token", ombrix->token()}, {"version", "9.9.9-test"}}));
  // Shutdown removes the file this engine wrote.
  ombrix->shutdown();
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(engineTest, RuntimeFileOfAnotherEngineIsKept) {
  start(true);
  // A newer engine has started since and written its own.
  const std::string newer = writeJSON(orderedJson{{"pid", ::getpid() + 1}, {"token", "newer"}, {"version", "1"}});
  writeFile(state / "runtime.json", newer);
  ombrix->shutdown();
  // Shutdown leaves a runtime file it did not write byte for byte as found.
  EXPECT_EQ(readFile(state / "runtime.json"), newer);
}

TEST_F(engineTest, ServesTheProgramFolderWithoutToken) {
  start(false);
  httpResult page = call("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(headerOf(page, "Content-Type"), "text/html; charset=utf-8");
  const std::string token = ombrix->token();
  // Both placeholders in the page are replaced by this engine's token; the page and static files
  // need no token.
  EXPECT_EQ(page.body, "<meta name=\"ombrix-session\" content=\"" + token + "\"><p>" + token + "</p>");

  httpResult script = call("GET", "/app.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.body, "export const ok = true;\n");
  EXPECT_EQ(headerOf(script, "Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(headerOf(call("GET", "/vendor/xterm.css"), "Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(call("GET", "/version.json").body, R"({"version": "9.9.9-test", "bridgeVersion": "x"})");
  // A listed name missing from the folder is 404; an unlisted name, even one in the folder, and a
  // path climbing out of it are 403.
  EXPECT_EQ(call("GET", "/wifi.js").status, 404) << "listed, but not in the folder";
  EXPECT_EQ(call("GET", "/index.html").status, 403) << "only the listed files are served";
  EXPECT_EQ(call("GET", "/../version.json").status, 403);

  httpResult icon = call("GET", "/favicon.ico");
  // The icon is answered with 204 and no body.
  EXPECT_EQ(icon.status, 204);
  EXPECT_EQ(icon.body, "");

  // The download route answers 404 until the file exists, then serves it as an attachment with the
  // security headers.
  EXPECT_EQ(call("GET", "/downloads/Oxa.apk").status, 404) << "no app in this build";
  writeFile(program / "downloads" / "Oxa.apk", "PK-stand-in");
  httpResult apk = call("GET", "/downloads/Oxa.apk");
  EXPECT_EQ(apk.status, 200);
  EXPECT_EQ(apk.body, "PK-stand-in");
  EXPECT_EQ(headerOf(apk, "Content-Type"), "application/vnd.android.package-archive");
  EXPECT_EQ(headerOf(apk, "Content-Disposition"), "attachment; filename=\"Oxa.apk\"; filename*=UTF-8''Oxae.apk");
  expectSecurityHeaders(apk, "apk");
}

TEST_F(engineTest, HealthStateAndDiagnosticsDescribeTheEngine) {
  std::atomic<int> asked{0};
  std::atomic<bool> connected{false};
  start(true, [&](engine& e) {
    // An empty serial means no phone; phoneOnline counts its calls, so the test can see none are
    // made without a phone.
    e.phoneSerial = [&] { return connected ? std::string("192.168.1.65:5555") : std::string(); };
    e.phoneOnline = [&](const std::string& serial) {
      ++asked;
      return serial == "192.168.1.65:5555";
    };
    e.iconDiagnostics = [] {
      return orderedJson{{"cached", 3}, {"errors", orderedJson{{"helper", "gagal"}}}, {"apkFallbacks", 1}};
    };
  });
  // Health needs no token and reports desktop mode.
  EXPECT_EQ(call("GET", "/api/health").body, R"({"app":"Ombrix","version":"9.9.9-test","desktop":true})");

  EXPECT_EQ(local("GET", "/api/state").body,
            R"({"online":false,"serial":"","sessions":0,"version":"9.9.9-test","maxSessions":5,"adb_found":false,)"
            R"("recoverable":[]})");
  EXPECT_EQ(asked.load(), 0) << "no phone, no ADB call";
  connected = true;
  auto state = parseJSON(local("GET", "/api/state").body);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["online"], true);
  EXPECT_EQ((*state)["serial"], "192.168.1.65:5555");

  // Diagnostics places iconDiagnostics' fields inside icons after the reader field, and lists
  // empty background clean-up and sessions.
  EXPECT_EQ(local("GET", "/api/diagnostics").body,
            R"({"version":"9.9.9-test","serial":"192.168.1.65:5555","maxSessions":5,)"
            R"("icons":{"reader":"package-resources-v4","cached":3,"errors":{"helper":"gagal"},"apkFallbacks":1},)"
            R"("backgroundCleanup":[],"sessions":[]})");
}

TEST_F(engineTest, ShutdownRunsHooksAndEndsCleanup) {
  std::atomic<int> cleanups{0};
  std::vector<std::string> order;
  std::mutex orderMu;
  // What each hook found: the work of requests already ended, its own clean-up context live.
  auto note = [&](engine& e, const std::string& name) {
    return [&e, &order, &orderMu, name](const contextPtr& cleanup) {
      std::lock_guard lock(orderMu);
      order.push_back(name + (e.workContext()->done() ? ", work ended" : ", work running") +
                      (cleanup->done() ? ", clean-up ended" : ", clean-up live"));
    };
  };
  start(false, [&](engine& e) {
    e.onCleanup([&] { ++cleanups; });
    e.onShutdown(note(e, "sessions"));
    e.onShutdown(note(e, "terminals"));
  });
  // Waits up to 6 s for the periodic clean-up to run at least once.
  for (int i = 0; i < 60 && cleanups.load() == 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_GT(cleanups.load(), 0) << "the cleanup task runs every 2 s";
  std::uint16_t port = ombrix->port();
  ombrix->shutdown();
  int after = cleanups.load();
  // A second shutdown runs no hook again: order holds each hook once.
  ombrix->shutdown();
  // Hooks run in registration order, after request work has ended and while their clean-up context
  // is still live.
  EXPECT_EQ(order, (std::vector<std::string>{"sessions, work ended, clean-up live", "terminals, work ended, clean-up live"}));
  EXPECT_EQ(cleanups.load(), after) << "no cleanup after shutdown";
  // After shutdown the port no longer answers.
  EXPECT_FALSE(httpCall("GET", "127.0.0.1", port, "/api/health", {{"Host", "127.0.0.1:8766"}}, "", 2s))
      << "the service is closed";
}

// Release metadata needs version.json with a non-empty version, and create fails when the program
// folder is missing.
TEST(engineVersion, ReleaseMetadataNeedsAVersion) {
  char pattern[] = "/tmp/ombrix-version-test-XXXXXX";
  fs::path folder = mkdtemp(pattern);
  EXPECT_FALSE(readReleaseVersion(folder)) << "no version.json";
  writeFile(folder / "version.json", R"({"version": ""})");
  EXPECT_FALSE(readReleaseVersion(folder));
  writeFile(folder / "version.json", R"({"version": "1.31.3"})");
  EXPECT_EQ(readReleaseVersion(folder).value_or(""), "1.31.3");
  // Only the program folder is set; a folder that does not exist makes create fail.
  EXPECT_FALSE(engine::create(engineConfig{.programFolder = folder / "missing"}));
  fs::remove_all(folder);
}

}  // namespace
}  // namespace oxae
