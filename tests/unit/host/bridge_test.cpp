#include "host/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/random.h"
#include "base/settings.h"

namespace oxae {
namespace {
using namespace std::chrono_literals;

const std::string mirror = "https://mirror.test";
const std::string key32(32, 'k');

// A session that runs until cancelled, reports as it ends, and records what it was sent.
class scriptedSession : public internetSession {
 public:
  void run() override {
    if (reportOnStart) bridge->update(this, {{"id", std::string("ABCDEF012345")}, {"code", std::string("12345678")}});
    started.raise();
    ctx->wait();
    // The ending session still reports: the bridge must not hold its lock while waiting.
    bridge->update(this, {{"active", false}, {"state", std::string("stopped")}});
    done->raise();
  }
  status send(const orderedJson& message) override {
    std::lock_guard lock(mu);
    sent.push_back(message);
    return {};
  }
  void closeSocket() override { ++socketCloses; }

  std::vector<orderedJson> messages() {
    std::lock_guard lock(mu);
    return sent;
  }

  bool reportOnStart = true;
  signal started;
  std::atomic<int> socketCloses{0};

 private:
  std::mutex mu;
  std::vector<orderedJson> sent;
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings s;
    s.mirrorOrigin = mirror;
    replaceSettings(s);
    b = newBridge();
    b->newSession = [this] {
      auto made = std::make_shared<scriptedSession>();
      std::lock_guard lock(madeMu);
      made_.push_back(made);
      return made;
    };
  }

  std::shared_ptr<scriptedSession> last() {
    std::lock_guard lock(madeMu);
    return made_.empty() ? nullptr : made_.back();
  }

  std::string text(const char* key) {
    std::lock_guard lock(b->mu);
    auto it = b->state.find(key);
    return it == b->state.end() ? "<absent>" : std::get<std::string>(it->second);
  }

  std::unique_ptr<bridge> b;
  std::mutex madeMu;
  std::vector<std::shared_ptr<scriptedSession>> made_;
};

TEST(ValidServer, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://host", "wss://host/ws"},
      {"https://host/", "wss://host/ws"},
      {"HTTPS://host:8443", "wss://host:8443/ws"},
      {"https://[::1]:9", "wss://[::1]:9/ws"},
      {"https://host/x", ""},
      {"http://host", ""},
      {"https://user@host", ""},
      {"https://host?a=1", ""},
      {"https://host#x", ""},
      {"https://:443", ""},
      {"host", ""},
      {"https://" + std::string(243, 'a'), "wss://" + std::string(243, 'a') + "/ws"},  // 251 bytes
      {"https://" + std::string(242, 'a'), "wss://" + std::string(242, 'a') + "/ws"},  // 250 bytes
  };
  for (const auto& [address, want] : cases) {
    auto got = validServer(address);
    if (address.size() > 250 || want.empty()) {
      ASSERT_FALSE(got) << address;
      EXPECT_EQ(got.error().text, "Gunakan alamat server HTTPS tanpa path, query, atau kata sandi");
      continue;
    }
    ASSERT_TRUE(got) << address;
    EXPECT_EQ(*got, want);
  }
}

TEST_F(BridgeTest, NewBridgeIsStoppedWithAToken) {
  EXPECT_EQ(b->token.size(), 64u);
  EXPECT_EQ(b->host, "127.0.0.1:8876");
  auto snap = b->snapshot();
  EXPECT_EQ(writeJSON(snap), R"({"app":"Corvane","version":"1.3-rc8","sharing":{"active":false,"route":"none","state":"stopped"}})");
}

// The local control token guards the whole local service: without a random source
// the bridge cannot start, and says so instead of aborting.
TEST(NewBridgeDeathTest, FailedRandomSourceEndsTheProcessWithAReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        failRandomSourceForTesting(true);
        (void)newBridge();
      },
      ::testing::ExitedWithCode(1), "fatal: the system random source failed");
}

TEST_F(BridgeTest, PublicModeOnTheMirrorOrigin) {
  for (const std::string& server : std::vector<std::string>{"", "  ", mirror, mirror + "/", " " + mirror + "/ "}) {
    ASSERT_TRUE(b->start(server, "", "auto")) << server;
    auto s = last();
    EXPECT_EQ(s->target, "wss://mirror.test/ws");
    EXPECT_EQ(s->key, "");
    EXPECT_TRUE(s->allowRelay);
    EXPECT_EQ(text("server"), mirror);
    EXPECT_EQ(text("mode"), "auto");
  }
  b->stop();
}

TEST_F(BridgeTest, NewSessionIsFilledInAndPublished) {
  ASSERT_TRUE(b->start("https://relay.example:8443/", key32, "direct"));
  auto s = last();
  s->started.wait();
  EXPECT_EQ(s->target, "wss://relay.example:8443/ws");
  EXPECT_EQ(s->key, key32);
  EXPECT_FALSE(s->allowRelay);
  EXPECT_EQ(s->settings.Width, 1600);
  EXPECT_EQ(s->settings.Height, 900);
  EXPECT_EQ(s->settings.FPS, 15);
  EXPECT_EQ(s->settings.Quality, 70);
  EXPECT_TRUE(s->settings.Audio);
  EXPECT_EQ(s->settings.AudioProfile, "balanced");
  EXPECT_EQ(text("server"), "https://relay.example:8443");
  EXPECT_EQ(text("state"), "connecting");
  EXPECT_EQ(text("route"), "negotiating");
  b->stop();
}

TEST_F(BridgeTest, KeyRules) {
  const std::pair<std::size_t, bool> cases[] = {{0, false}, {31, false}, {32, true}, {200, true}, {201, false}};
  for (const auto& [length, accepted] : cases) {
    auto got = b->start("https://relay.example", std::string(length, 'k'), "auto");
    EXPECT_EQ(got.has_value(), accepted) << length;
    if (!accepted) {
      EXPECT_EQ(got.error().text, "Impor profil PC privat atau isi kunci pendaftaran yang valid");
    }
  }
  b->stop();
}

TEST_F(BridgeTest, StoredProfileKeyIsUsedOnlyWhenReadyAndMatching) {
  pcProfile stored{profileKind, 1, "w", "https://relay.example", std::string(40, 'p'), "acct", true};
  {
    std::lock_guard lock(b->profileMu);
    b->profile = stored;
  }
  ASSERT_TRUE(b->start("https://relay.example/", "", "auto"));
  EXPECT_EQ(last()->key, stored.ServerKey);
  ASSERT_TRUE(b->start("https://relay.example", "", "auto"));
  EXPECT_EQ(last()->key, stored.ServerKey);
  EXPECT_FALSE(b->start("https://other.example", "", "auto"));
  {
    std::lock_guard lock(b->profileMu);
    b->profile.Ready = false;
  }
  EXPECT_FALSE(b->start("https://relay.example", "", "auto"));
  b->stop();
}

TEST_F(BridgeTest, RefusalsChangeNothing) {
  ASSERT_TRUE(b->start("", "", "auto"));
  auto running = last();
  running->started.wait();
  const std::tuple<std::string, std::string, std::string, const char*> cases[] = {
      {"https://x", key32, "Auto", "Mode koneksi tidak valid"},
      {"https://x", key32, "AUTO", "Mode koneksi tidak valid"},
      {"https://x", key32, "", "Mode koneksi tidak valid"},
      {"http://x", key32, "auto", "Gunakan alamat server HTTPS tanpa path, query, atau kata sandi"},
      {"https://x/path", key32, "auto", "Gunakan alamat server HTTPS tanpa path, query, atau kata sandi"},
  };
  for (const auto& [server, key, mode, message] : cases) {
    auto got = b->start(server, key, mode);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, message);
  }
  b->windows = false;
  auto platform = b->start("", "", "auto");
  ASSERT_FALSE(platform);
  EXPECT_EQ(platform.error().text, "Bridge desktop memerlukan Windows 10/11 64-bit");
  b->windows = true;
  {
    std::lock_guard lock(b->deployMu);
    b->deployRunning = true;
  }
  auto setup = b->start("", "", "auto");
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error().text, "Tunggu penyiapan Cloudflare selesai sebelum mulai berbagi");
  EXPECT_EQ(last(), running);
  EXPECT_FALSE(running->ctx->done());
  EXPECT_EQ(text("id"), "ABCDEF012345");
  {
    std::lock_guard lock(b->deployMu);
    b->deployRunning = false;
  }
  b->stop();
}

TEST_F(BridgeTest, RestartStopsTheOldSessionFirst) {
  ASSERT_TRUE(b->start("", "", "auto"));
  auto first = last();
  first->started.wait();
  EXPECT_EQ(text("code"), "12345678");
  ASSERT_TRUE(b->start("https://relay.example", key32, "auto"));
  auto second = last();
  EXPECT_NE(first, second);
  EXPECT_TRUE(first->done->raised());
  ASSERT_EQ(first->messages().size(), 1u);
  EXPECT_EQ(writeJSON(first->messages().front()), R"({"type":"stop"})");
  EXPECT_EQ(first->socketCloses, 1);
  // The fresh state carries nothing of the old session, and its late reports are ignored.
  b->update(first.get(), {{"id", std::string("STALE")}});
  std::lock_guard lock(b->mu);
  EXPECT_FALSE(b->state.contains("id") && std::get<std::string>(b->state["id"]) == "STALE");
}

TEST_F(BridgeTest, StopResetsEvenWhenIdle) {
  b->stop();
  EXPECT_EQ(writeJSON(stateToJSON(b->state)), R"({"active":false,"route":"none","state":"stopped"})");
  ASSERT_TRUE(b->start("", "", "auto"));
  last()->started.wait();
  b->stop();
  EXPECT_EQ(writeJSON(stateToJSON(b->state)), R"({"active":false,"route":"none","state":"stopped"})");
  EXPECT_EQ(b->session, nullptr);
}

TEST_F(BridgeTest, ASessionEndedByItselfIsStoppedAgainHarmlessly) {
  ASSERT_TRUE(b->start("", "", "auto"));
  auto s = last();
  s->started.wait();
  s->ctx->cancel();
  s->done->wait();
  b->stop();
  EXPECT_EQ(text("state"), "stopped");
}

TEST_F(BridgeTest, ExitFromManyThreadsRaisesOnce) {
  std::atomic<int> seen{0};
  b->quit.onRaise([&] { ++seen; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { b->exit(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen, 1);
  EXPECT_TRUE(b->quit.raised());
}

TEST_F(BridgeTest, ConcurrentStartsStopsAndSnapshotsStayConsistent) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        if ((i + t) % 3 == 0) {
          b->stop();
        } else {
          ASSERT_TRUE(b->start("", "", "auto"));
        }
        (void)b->snapshot();
      }
    });
  }
  for (auto& t : threads) t.join();
  b->stop();
  std::lock_guard lock(madeMu);
  for (const auto& s : made_) EXPECT_TRUE(s->done->raised());
  EXPECT_EQ(text("state"), "stopped");
}

TEST_F(BridgeTest, DefaultSessionReportsTheConnectionFailure) {
  settings unreachable;
  unreachable.mirrorOrigin = "https://127.0.0.1:9";  // nothing listens there
  replaceSettings(unreachable);
  auto plain = newBridge();
  ASSERT_TRUE(plain->start("", "", "auto"));
  std::shared_ptr<internetSession> s;
  {
    std::lock_guard lock(plain->mu);
    s = plain->session;
  }
  ASSERT_TRUE(s->done->waitFor(5s));
  auto snap = plain->snapshot();
  EXPECT_EQ(snap["sharing"]["error"], "Server tidak dapat dijangkau. Periksa alamat dan internet.");
  EXPECT_EQ(snap["sharing"]["active"], false);
  EXPECT_EQ(snap["sharing"]["state"], "stopped");
  plain->stop();
}

TEST(LaunchQueue, BoundedAndEndsOnQuit) {
  launchQueue queue(8);
  signal quit;
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(queue.tryPush({"mobile", "", std::nullopt}));
  EXPECT_FALSE(queue.tryPush({"mobile", "", std::nullopt}));
  EXPECT_TRUE(queue.next(quit));
  std::thread raiser([&] {
    std::this_thread::sleep_for(20ms);
    quit.raise();
  });
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(queue.next(quit));
  EXPECT_FALSE(queue.next(quit));  // waits for the quit signal
  raiser.join();
}

}  // namespace
}  // namespace oxae
