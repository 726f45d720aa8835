// Hosted-site access through the bridge's handler: the link hand-off, the ticket and
// token rules on a test clock, the cross-origin answers and the site's routes.
#include "host/hosted_access.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "host/bridge.h"
#include "host/local_service.h"
#include "tests/unit/host/idle_session.h"

namespace oxae {
namespace {
using namespace std::chrono_literals;
using testing::idleSession;

const std::string mirror = "https://mirror.test";
const std::string linkFirst = "{\"error\":\"Hubungkan situs ke Corvane di PC terlebih dahulu.\"}\n";
const std::string nothingLinked = "{\"pending\":false,\"token\":\"\"}\n";

std::string stateOf(unsigned n) {
  char text[65];
  std::snprintf(text, sizeof text, "%064x", n);
  return text;
}

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool eventually(const std::function<bool()>& condition) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return condition();
}

// The time the access table sees; moved by the test.
class testClock {
 public:
  hostedAccess::clock::time_point now() {
    std::lock_guard lock(mu_);
    return at_;
  }
  void advance(std::chrono::steady_clock::duration by) {
    std::lock_guard lock(mu_);
    at_ += by;
  }

 private:
  std::mutex mu_;
  hostedAccess::clock::time_point at_ = hostedAccess::clock::now();
};

// The person at the PC: counts the questions and answers as told (set before issuing).
class person {
 public:
  std::function<bool(const contextPtr&)> answer = [](const contextPtr&) { return true; };

  bool ask(const contextPtr& ctx) {
    {
      std::lock_guard lock(mu_);
      ++asked_;
    }
    const bool yes = answer(ctx);
    std::lock_guard lock(mu_);
    ++answered_;
    return yes;
  }
  int asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  int answered() {
    std::lock_guard lock(mu_);
    return answered_;
  }

 private:
  std::mutex mu_;
  int asked_ = 0;
  int answered_ = 0;
};

class Hosted : public ::testing::Test {
 protected:
  void SetUp() override {
    settings s;
    s.mirrorOrigin = mirror;
    replaceSettings(s);
    b = newBridge();
    b->hosted.now = [this] { return clock.now(); };
    b->hosted.approve = [this](const contextPtr& ctx) { return someone.ask(ctx); };
    b->newSession = [this] {
      auto made = std::make_shared<idleSession>();
      std::lock_guard lock(sessionsMu);
      sessions.push_back(made);
      return made;
    };
  }

  routeReply serve(const std::string& method, const std::string& target, headerList headers = {},
                   const std::string& body = "") {
    httpRequest request;
    request.method = method;
    request.target = target;
    request.path = target.substr(0, target.find('?'));
    bool hasHost = false;
    for (auto& [name, value] : headers) hasHost |= name == "Host";
    if (!hasHost) headers.emplace_back("Host", "127.0.0.1:8876");
    request.headers = std::move(headers);
    request.body = body;
    return serveHTTP(*b, request);
  }

  static headerList site(const std::string& token = "") {
    headerList headers{{"Origin", mirror}};
    if (!token.empty()) headers.emplace_back("X-Corvane-Host", token);
    return headers;
  }

  routeReply handOff(const std::string& state) {
    return serve("POST", "/internal/host-link", {{"Content-Type", "application/json"}}, R"({"state":")" + state + "\"}");
  }
  routeReply poll(const std::string& state) { return serve("GET", "/web-api/link?state=" + state, site()); }

  // The ticket has been answered (or is gone), read without using it up.
  bool decided(const std::string& state) {
    mutexLock lock(b->hosted.mu);
    auto found = b->hosted.tickets.find(state);
    return found == b->hosted.tickets.end() || found->second.Denied || !found->second.Token.empty();
  }

  // Links the site through an approved ticket; the site token.
  std::string link(const std::string& state) {
    EXPECT_EQ(handOff(state).status, 202);
    EXPECT_TRUE(eventually([&] { return decided(state); }));
    auto got = poll(state);
    EXPECT_EQ(got.status, 200) << got.body;
    auto parsed = parseJSON(got.body);
    return parsed ? (*parsed)["token"].get<std::string>() : "";
  }

  static std::string header(const routeReply& reply, const std::string& name) {
    std::string found;
    int count = 0;
    for (const auto& [key, value] : reply.headers) {
      if (equalFoldASCII(key, name)) {
        found = value;
        ++count;
      }
    }
    return count == 1 ? found : (count == 0 ? "<absent>" : "<repeated>");
  }

  testClock clock;
  person someone;
  signal release;
  std::mutex sessionsMu;
  std::vector<std::shared_ptr<idleSession>> sessions;
  std::unique_ptr<bridge> b;  // last: ends its approvals before the clock and person go
};

// A ticket asks once while it lives; once used up, the same state is a new ticket.
TEST_F(Hosted, SameStateAsksOnceWhileItsTicketLives) {
  someone.answer = [this](const contextPtr&) {
    (void)release.waitFor(10s);
    return false;
  };
  const std::string state = stateOf(1);
  EXPECT_EQ(handOff(state).body, "{\"pending\":true}\n");
  ASSERT_TRUE(eventually([&] { return someone.asked() == 1; }));
  EXPECT_EQ(handOff(state).status, 202);
  auto pending = poll(state);
  EXPECT_EQ(pending.status, 202);
  EXPECT_EQ(pending.body, "{\"pending\":true,\"token\":\"\"}\n");
  release.raise();
  ASSERT_TRUE(eventually([&] { return decided(state); }));
  EXPECT_EQ(someone.asked(), 1);
  auto refused = poll(state);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, nothingLinked);
  EXPECT_EQ(poll(state).status, 404);  // the refusal used the ticket up

  EXPECT_EQ(handOff(state).status, 202);
  EXPECT_TRUE(eventually([&] { return someone.asked() == 2; }));
}

// The first yes covers later tickets: a second tab is linked at its first poll, and a
// state that was exchanged before gets a fresh token.
TEST_F(Hosted, AfterOneApprovalNewTicketsAreLinkedAtOnce) {
  const std::string first = link(stateOf(1));
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(someone.asked(), 1);
  for (const std::string& state : {stateOf(2), stateOf(1)}) {
    EXPECT_EQ(handOff(state).status, 202);
    auto got = poll(state);
    EXPECT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.body.find(first), std::string::npos);
  }
  EXPECT_EQ(someone.asked(), 1);
}

TEST_F(Hosted, SixteenLiveTicketsAtMost) {
  someone.answer = [](const contextPtr&) { return false; };
  for (unsigned i = 0; i < 16; ++i) ASSERT_EQ(handOff(stateOf(i)).status, 202) << i;
  auto full = handOff(stateOf(16));
  EXPECT_EQ(full.status, 400);
  EXPECT_EQ(full.body, "Tautan tidak valid\n");
  EXPECT_EQ(handOff(stateOf(3)).status, 202);  // a live ticket is still found
  ASSERT_TRUE(eventually([&] { return someone.answered() == 16; }));
  clock.advance(119s);
  EXPECT_EQ(handOff(stateOf(16)).status, 400);
  clock.advance(2s);
  EXPECT_EQ(handOff(stateOf(16)).status, 202);
  EXPECT_TRUE(eventually([&] { return someone.asked() == 17; }));
}

// An approved ticket is used once, and only within its 120 seconds.
TEST_F(Hosted, ApprovedTicketIsExchangedOnceWithinItsLife) {
  struct row {
    std::chrono::seconds after;
    std::vector<int> polls;
  };
  const row cases[] = {{0s, {200, 404}}, {119s, {200, 404}}, {121s, {404, 404}}};
  unsigned n = 0;
  for (const auto& c : cases) {
    const std::string state = stateOf(++n);
    ASSERT_EQ(handOff(state).status, 202);
    ASSERT_TRUE(eventually([&] { return decided(state); }));
    clock.advance(c.after);
    for (int want : c.polls) {
      auto got = poll(state);
      EXPECT_EQ(got.status, want) << c.after.count() << " s";
      if (want == 404) {
        EXPECT_EQ(got.body, nothingLinked);
      }
    }
  }
}

// The person has 90 seconds; a yes after them is a no, and approves nothing later.
TEST_F(Hosted, YesAfterNinetySecondsCountsAsNo) {
  struct row {
    std::chrono::seconds answeredAfter;
    int poll;
  };
  for (const auto& c : {row{91s, 403}, row{89s, 200}}) {
    someone.answer = [&, by = c.answeredAfter](const contextPtr&) {
      clock.advance(by);
      return true;
    };
    const std::string state = stateOf(static_cast<unsigned>(c.answeredAfter.count()));
    ASSERT_EQ(handOff(state).status, 202);
    ASSERT_TRUE(eventually([&] { return decided(state); }));
    EXPECT_EQ(poll(state).status, c.poll) << c.answeredAfter.count() << " s";
  }
  EXPECT_EQ(someone.asked(), 2);  // the late yes did not approve the website
}

// Quitting ends every open question at once; none of them approves, and a link that
// arrives while the bridge closes is refused without waiting for anyone.
TEST_F(Hosted, QuitEndsEveryPendingApproval) {
  someone.answer = [](const contextPtr& ctx) {
    ctx->wait();
    return true;
  };
  for (unsigned i = 0; i < 4; ++i) ASSERT_EQ(handOff(stateOf(i)).status, 202);
  ASSERT_TRUE(eventually([&] { return someone.asked() == 4; }));
  b->exit();
  ASSERT_TRUE(eventually([&] { return someone.answered() == 4; }));
  for (unsigned i = 0; i < 4; ++i) {
    ASSERT_TRUE(eventually([&] { return decided(stateOf(i)); }));
    EXPECT_EQ(poll(stateOf(i)).status, 403) << i;
  }
  EXPECT_EQ(handOff(stateOf(9)).status, 202);
  ASSERT_TRUE(eventually([&] { return decided(stateOf(9)); }));
  EXPECT_EQ(poll(stateOf(9)).status, 403);
}

// The bridge ending stops questions nobody answers, even without the quit signal.
TEST_F(Hosted, EndingBridgeStopsItsApprovals) {
  someone.answer = [](const contextPtr& ctx) {
    ctx->wait();
    return true;
  };
  for (unsigned i = 0; i < 3; ++i) ASSERT_EQ(handOff(stateOf(i)).status, 202);
  ASSERT_TRUE(eventually([&] { return someone.asked() == 3; }));
  b.reset();
  EXPECT_EQ(someone.answered(), 3);
}

TEST_F(Hosted, ThirtyTwoLiveTokensAtMost) {
  std::vector<std::string> tokens;
  for (unsigned i = 0; i < 32; ++i) tokens.push_back(link(stateOf(i)));
  ASSERT_EQ(handOff(stateOf(32)).status, 202);
  auto full = poll(stateOf(32));
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.body, nothingLinked);
  EXPECT_EQ(poll(stateOf(32)).status, 404);  // used up all the same
  for (const auto& token : tokens) EXPECT_EQ(serve("GET", "/web-api/state", site(token)).status, 200);

  clock.advance(24h + 1s);
  EXPECT_EQ(serve("GET", "/web-api/state", site(tokens[0])).status, 403);
  EXPECT_EQ(link(stateOf(33)).size(), 64u);  // expired tokens make room
}

TEST_F(Hosted, HandOffIsForNativeCallersWithOneState) {
  const std::string good = R"({"state":")" + stateOf(7) + "\"}";
  const headerList json{{"Content-Type", "application/json"}};
  struct row {
    std::string method;
    std::string path;
    headerList headers;
    std::string body;
    int status;
    std::string text;
  };
  const row cases[] = {
      {"GET", "/internal/host-link", json, good, 403, "Permintaan ditolak\n"},
      {"POST", "/internal/host-link", {{"Origin", "http://127.0.0.1:8876"}}, good, 403, "Permintaan ditolak\n"},
      {"POST", "/internal/host-link", {{"Sec-Fetch-Site", "none"}}, good, 403, "Permintaan ditolak\n"},
      {"POST", "/internal/host-link", {{"Host", "evil.test:8876"}}, good, 403, "Host ditolak\n"},
      {"POST", "/internal/host-link", json, R"({"state":")" + upper(stateOf(0xabc)) + "\"}", 400, "Tautan tidak valid\n"},
      {"POST", "/internal/host-link", json, R"({"state":")" + stateOf(7).substr(1) + "\"}", 400, "Tautan tidak valid\n"},
      {"POST", "/internal/host-link", json, R"({"state":")" + stateOf(7) + "0\"}", 400, "Tautan tidak valid\n"},
      {"POST", "/internal/host-link", json, R"({"state":")" + stateOf(7) + "\",\"x\":1}", 400, "Tautan tidak valid\n"},
      {"POST", "/internal/host-link", json, good + good, 400, "Tautan tidak valid\n"},
      {"POST", "/internal/host-link", json, "", 400, "Tautan tidak valid\n"},
      {"POST", "/internal/host-link/", json, good, 404, "404 page not found\n"},
      {"POST", "/internal/host-link", {{"Host", "localhost:8876"}}, good, 202, "{\"pending\":true}\n"},
  };
  for (const auto& c : cases) {
    auto got = serve(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(got.body, c.text) << c.method << " " << c.path << " " << c.body;
  }
  EXPECT_TRUE(eventually([&] { return someone.asked() == 1; }));
}

// Which requests the site's routes answer, and how, before and after linking.
TEST_F(Hosted, SiteRoutesCheckOriginThenToken) {
  const std::string token = link(stateOf(1));
  enum class cors { none, yes };
  struct row {
    std::string method;
    std::string target;
    headerList headers;
    int status;
    std::string body;  // empty: not compared
    cors crossOrigin;
  };
  const std::string unknown = stateOf(0xabc99);
  const row cases[] = {
      {"OPTIONS", "/web-api/start", site(), 204, "", cors::yes},
      {"OPTIONS", "/web-api/anything/at/all", site(), 204, "", cors::yes},
      {"OPTIONS", "/web-api/start", {{"Origin", "https://evil.test"}}, 403, "Origin ditolak\n", cors::none},
      {"GET", "/web-api/state", {{"Origin", mirror + "/"}, {"X-Corvane-Host", token}}, 403, "Origin ditolak\n", cors::none},
      {"GET", "/web-api/state", {{"Origin", "http://mirror.test"}, {"X-Corvane-Host", token}}, 403, "Origin ditolak\n",
       cors::none},
      {"GET", "/web-api/state", {{"X-Corvane-Host", token}}, 403, "Origin ditolak\n", cors::none},
      {"GET", "/web-api/state", {{"Host", "evil.test"}, {"Origin", mirror}, {"X-Corvane-Host", token}}, 403,
       "Host ditolak\n", cors::none},
      {"GET", "/web-api/state", {{"Host", "localhost:8876"}, {"Origin", mirror}, {"X-Corvane-Host", token}}, 200, "",
       cors::yes},
      {"GET", "/web-api/link?state=" + unknown, site(), 404, nothingLinked, cors::yes},
      {"GET", "/web-api/link?x=1&state=" + unknown + "&state=zz", site(), 404, nothingLinked, cors::yes},
      {"GET", "/web-api/link?state=" + upper(unknown), site(), 400, "Tautan tidak valid\n", cors::yes},
      {"GET", "/web-api/link", site(), 400, "Tautan tidak valid\n", cors::yes},
      {"GET", "/web-api/link?state=%zz", site(), 400, "Tautan tidak valid\n", cors::yes},
      {"POST", "/web-api/link", site(token), 404, "404 page not found\n", cors::yes},
      {"POST", "/web-api/link", site(), 403, linkFirst, cors::yes},
      {"GET", "/web-api/state", site(), 403, linkFirst, cors::yes},
      {"GET", "/web-api/state", site(upper(token)), 403, linkFirst, cors::yes},
      {"GET", "/web-api/state", site(stateOf(5)), 403, linkFirst, cors::yes},
      {"GET", "/web-api/state", site(token + " "), 403, linkFirst, cors::yes},
      {"GET", "/web-api/state", site(token), 200, "", cors::yes},
      {"POST", "/web-api/state", site(token), 404, "404 page not found\n", cors::yes},
      {"GET", "/web-api/nothing", site(token), 404, "404 page not found\n", cors::yes},
      {"GET", "/web-api/state/", site(token), 404, "404 page not found\n", cors::yes},
      // Not a hosted path: the local checks answer it.
      {"GET", "/web-api", site(token), 403, "Host/Origin ditolak\n", cors::none},
      {"GET", "/web-api", {}, 404, "404 page not found\n", cors::none},
  };
  for (const auto& c : cases) {
    auto got = serve(c.method, c.target, c.headers);
    const std::string what = c.method + " " + c.target + " #" + std::to_string(&c - cases);
    EXPECT_EQ(got.status, c.status) << what;
    if (!c.body.empty()) {
      EXPECT_EQ(got.body, c.body) << what;
    }
    if (c.crossOrigin == cors::yes) {
      EXPECT_EQ(header(got, "Access-Control-Allow-Origin"), mirror) << what;
      EXPECT_EQ(header(got, "Vary"), "Origin") << what;
      EXPECT_EQ(header(got, "Access-Control-Allow-Private-Network"), "true") << what;
    } else {
      EXPECT_EQ(header(got, "Access-Control-Allow-Origin"), "<absent>") << what;
    }
    const bool preflight = c.status == 204;
    EXPECT_EQ(header(got, "Access-Control-Allow-Methods"), preflight ? "GET, POST, OPTIONS" : "<absent>") << what;
    EXPECT_EQ(header(got, "Access-Control-Allow-Headers"), preflight ? "Content-Type, X-Corvane-Host" : "<absent>")
        << what;
    EXPECT_EQ(header(got, "Access-Control-Max-Age"), preflight ? "600" : "<absent>") << what;
    if (preflight) {
      EXPECT_EQ(got.body, "") << what;
    }
    // The security headers are on every answer, once each.
    EXPECT_EQ(header(got, "Cache-Control"), "no-store") << what;
    EXPECT_EQ(header(got, "X-Content-Type-Options"), "nosniff") << what;
    EXPECT_EQ(header(got, "X-Frame-Options"), "DENY") << what;
    EXPECT_EQ(header(got, "Referrer-Policy"), "no-referrer") << what;
    EXPECT_NE(header(got, "Content-Security-Policy").find("default-src 'self'"), std::string::npos) << what;
  }
}

// The site can start public mode and nothing else, stop, and ask for the pairing QR.
TEST_F(Hosted, SiteStartsOnlyPublicMode) {
  const std::string token = link(stateOf(1));
  const std::string invalid = "{\"error\":\"Permintaan tidak valid\"}\n";
  struct row {
    std::string body;
    int status;
  };
  const row refused[] = {{R"({"mode":"direct"})", 400}, {R"({"mode":"AUTO"})", 400},
                         {R"({"mode":"auto","server":"https://relay.test"})", 400}, {"not json", 400}};
  for (const auto& c : refused) {
    auto got = serve("POST", "/web-api/start", site(token), c.body);
    EXPECT_EQ(got.status, c.status) << c.body;
    EXPECT_EQ(got.body, invalid) << c.body;
  }
  EXPECT_TRUE(sessions.empty());

  auto notSharing = serve("GET", "/web-api/pairing-qr", site(token));
  EXPECT_EQ(notSharing.status, 409);
  EXPECT_NE(notSharing.body.find("\"error\":"), std::string::npos);
  for (const std::string body : {"{}", R"({"mode":"auto"})", R"({"mode":""})"}) {
    auto started = serve("POST", "/web-api/start", site(token), body);
    EXPECT_EQ(started.status, 200) << body << started.body;
    EXPECT_NE(started.body.find(R"("mode":"auto")"), std::string::npos) << started.body;
    EXPECT_NE(started.body.find(R"("server":"https://mirror.test")"), std::string::npos) << started.body;
    std::lock_guard lock(sessionsMu);
    ASSERT_FALSE(sessions.empty());
    EXPECT_EQ(sessions.back()->target, "wss://mirror.test/ws");
    EXPECT_EQ(sessions.back()->key, "");
    EXPECT_TRUE(sessions.back()->allowRelay);
  }
  {
    std::lock_guard lock(sessionsMu);
    const auto expires = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch() + 300s).count();
    b->update(sessions.back().get(), {{"id", std::string("ABCDEF012345")}, {"code", std::string("12345678")},
                                      {"expiresAt", std::int64_t{expires}}});
  }
  auto qr = serve("GET", "/web-api/pairing-qr", site(token));
  EXPECT_EQ(qr.status, 200) << qr.body;
  EXPECT_NE(qr.body.find("data:image/png;base64,"), std::string::npos);

  auto stopped = serve("POST", "/web-api/stop", site(token));
  EXPECT_EQ(stopped.status, 200);
  EXPECT_NE(stopped.body.find(R"("state":"stopped")"), std::string::npos) << stopped.body;

  b->windows = false;
  auto cannot = serve("POST", "/web-api/start", site(token), "{}");
  EXPECT_EQ(cannot.status, 400);
  EXPECT_NE(cannot.body.find("\"error\":"), std::string::npos);
  EXPECT_NE(cannot.body, invalid);  // the bridge's own reason
}

// Several tabs link at once: each gets a token of its own.
TEST_F(Hosted, TabsLinkingAtOnceEachGetTheirOwnToken) {
  constexpr unsigned tabs = 8;
  std::vector<std::string> tokens(tabs);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < tabs; ++i) {
    threads.emplace_back([&, i] {
      const std::string state = stateOf(100 + i);
      if (handOff(state).status != 202) return;
      for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
        auto got = poll(state);
        if (got.status == 202) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        if (got.status == 200) tokens[i] = (*parseJSON(got.body))["token"].get<std::string>();
        return;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (unsigned i = 0; i < tabs; ++i) {
    ASSERT_EQ(tokens[i].size(), 64u) << i;
    EXPECT_TRUE(b->hosted.authorized(tokens[i]));
    for (unsigned j = 0; j < i; ++j) EXPECT_NE(tokens[i], tokens[j]);
  }
}

}  // namespace
}  // namespace oxae
