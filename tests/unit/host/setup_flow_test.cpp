// The website setup on the bridge: one deployment at a time, its status map, its
// deadline, cancellation and shutdown, and its local API routes, with the deployment
// running against a scripted Cloudflare account on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/settings.h"
#include "host/bridge.h"
#include "host/local_service.h"
#include "tests/support/fake_cloudflare_account.h"
#include "tests/unit/host/idle_session.h"

namespace oxae {
namespace {
using namespace std::chrono_literals;
using testing::fakeAccount;
using testing::idleSession;

// Expected site origin for the worker name in goodInput under the workers domain set in SetUp.
// Both the ready and the pending profile carry it as server.
const std::string site = "https://corvane-site.acct.workers.test";
constexpr const char* stoppedText =
    "Penyiapan dihentikan atau waktu habis. Coba lagi dengan nama Worker yang sama. Profil sementara dipertahankan.";

// Passes every check: consent is given through Publish, and the account and token are the fake
// account's own.
setupInput goodInput() {
  setupInput input;
  input.AccountID = testing::fakeAccountID;
  input.APIToken = testing::fakeAPIToken;
  input.WorkerName = "corvane-site";
  input.TurnID = "turn-key";
  input.TurnToken = "turn-token";
  input.Publish = true;
  return input;
}

std::string inputJSON(const setupInput& input) { return writeJSON(encodeValue(input)); }

class SetupFlow : public ::testing::Test {
 protected:
  // The Windows flag is forced on because setup refuses to run without it. newSession gives
  // sharing an idle session. deployFactory counts each client it makes, so refused starts can be
  // shown to build none.
  void SetUp() override {
    settings s;
    s.mirrorOrigin = "https://mirror.test";
    s.workersDomain = "workers.test";
    replaceSettings(s);
    b = newBridge();
    b->windowsBuild = true;
    b->newSession = [] { return std::make_shared<idleSession>(); };
    b->deployFactory = [this] {
      ++clientsMade;
      return std::make_shared<cloudflareClient>(account.client());
    };
  }

  // Cancels and waits for any setup a test left running, so its task never outlives the fixture's
  // fake account.
  void TearDown() override { b->stopSetup(); }

  // Waits (bounded) until the running setup has ended.
  void waitForEnd() {
    // deployDone is read under deployMu. It is null until a setup has started, so calling this
    // first fails the test.
    signalPtr done;
    {
      mutexLock lock(b->deployMu);
      done = b->deployDone;
    }
    ASSERT_TRUE(done);
    ASSERT_TRUE(done->waitFor(30s)) << "the setup did not end";
  }

  // Until a request whose target ends with suffix has reached the account.
  bool waitForRequest(const std::string& suffix) {
    // Polls up to 3000 times at 10 ms each, about 30 seconds.
    for (int i = 0; i < 3000; ++i) {
      for (const auto& request : account.requests()) {
        if (request.target.ends_with(suffix)) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string state(const char* key) {
    orderedJson status = b->setupState();
    // Returns the value's JSON text, so strings keep their quotes. A missing key gives <absent>.
    return status.contains(key) ? status[key].dump() : "<absent>";
  }

  routeReply call(const std::string& method, const std::string& path, const std::string& body = "",
                  bool token = true) {
    httpRequest request;
    request.method = method;
    request.target = path;
    request.path = path;
    // The request looks like one from the local page: loopback Host and, unless token is false,
    // the bridge's token in X-Session.
    request.headers = {{"Host", "127.0.0.1:8876"}, {"Content-Type", "application/json"}};
    if (token) request.headers.emplace_back("X-Session", b->token);
    request.body = body;
    return serveHTTP(*b, request);
  }

  fakeAccount account;
  std::atomic<int> clientsMade{0};
  std::unique_ptr<bridge> b;
};

TEST_F(SetupFlow, NeverSetUpShowsOnlyRunning) { EXPECT_EQ(writeJSON(b->setupState()), R"({"running":false})"); }

TEST_F(SetupFlow, RefusalsStartNothing) {
  setupInput noConsent = goodInput();
  noConsent.Publish = false;
  auto refused = b->beginSetup(noConsent);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Centang persetujuan menerbitkan website pada akun ini");

  // Each refusal happens before any client is made or request sent, as the checks at the end
  // confirm.
  b->windowsBuild = false;
  refused = b->beginSetup(goodInput());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Penyiapan native memerlukan EXE Windows");
  b->windowsBuild = true;

  // Active sharing also blocks setup, and stop ends it before the next check.
  ASSERT_TRUE(b->start("", "", "auto"));
  refused = b->beginSetup(goodInput());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Hentikan berbagi sebelum menyiapkan atau memperbarui website");
  b->stop();

  EXPECT_EQ(writeJSON(b->setupState()), R"({"running":false})");
  EXPECT_EQ(clientsMade, 0);
  EXPECT_TRUE(account.requests().empty());
}

TEST_F(SetupFlow, SuccessStoresTheReadyProfileAndReportsTheSite) {
  ASSERT_TRUE(b->beginSetup(goodInput()));
  waitForEnd();
  EXPECT_EQ(writeJSON(b->setupState()),
            R"({"message":"Website siap. Profil PC tersimpan terenkripsi; Anda dapat mulai berbagi.","running":false,)"
            R"("server":")" + site + R"(","state":"ready"})");
  pcProfile stored = b->currentProfile();
  EXPECT_TRUE(stored.valid());
  EXPECT_TRUE(stored.Ready);
  EXPECT_EQ(stored.Server, site);
  EXPECT_EQ(stored.AccountID, testing::fakeAccountID);
  EXPECT_EQ(clientsMade, 1);

  // The deadline runs from the start: eight minutes, reaching over the site test.
  auto deadline = account.healthContext()->deadline();
  ASSERT_TRUE(deadline);
  EXPECT_GT(*deadline - context::clock::now(), 470s);
  EXPECT_LE(*deadline - context::clock::now(), 480s);
}

TEST_F(SetupFlow, ASecondStartWhileOneRunsIsRefusedAndLeavesItAlone) {
  // holdHealth parks the setup at the site check until releaseHealth is raised, giving a known
  // point where it is still running.
  account.holdHealth = true;
  ASSERT_TRUE(b->beginSetup(goodInput()));
  ASSERT_TRUE(account.healthReached.waitFor(30s));
  EXPECT_EQ(state("state"), R"("working")");
  EXPECT_EQ(state("message"), R"("Memeriksa website yang diterbitkan…")");
  EXPECT_EQ(state("running"), "true");

  auto second = b->beginSetup(goodInput());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "Penyiapan sedang berlangsung");
  // Sharing waits for the setup too.
  auto sharing = b->start("", "", "auto");
  ASSERT_FALSE(sharing);
  EXPECT_EQ(sharing.error().text, "Tunggu penyiapan Cloudflare selesai sebelum mulai berbagi");

  account.releaseHealth.raise();
  waitForEnd();
  EXPECT_EQ(state("state"), R"("ready")");
  EXPECT_EQ(clientsMade, 1);

  // Finished: a new one may start, and the stored pending-then-ready profile is reused.
  const std::string key = b->currentProfile().ServerKey;
  account.workerExists({"CorvaneHub"}, "v1");
  setupInput update = goodInput();
  update.TurnID.clear();
  update.TurnToken.clear();
  ASSERT_TRUE(b->beginSetup(update));
  waitForEnd();
  EXPECT_EQ(state("state"), R"("ready")");
  EXPECT_EQ(b->currentProfile().ServerKey, key);
}

TEST_F(SetupFlow, CancelDuringTheUploadFailsAndKeepsThePendingProfile) {
  // Keeps the upload session request open, so the cancel arrives mid-upload.
  account.set([](fakeAccount::state& s) { s.stallUploadSession = true; });
  ASSERT_TRUE(b->beginSetup(goodInput()));
  ASSERT_TRUE(waitForRequest("/assets-upload-session"));
  EXPECT_EQ(state("message"), R"("Mengunggah halaman dan unduhan aplikasi…")");

  auto reply = call("POST", "/api/cloudflare/cancel", "{}");
  EXPECT_EQ(reply.status, 200);
  waitForEnd();
  EXPECT_EQ(writeJSON(b->setupState()),
            std::string(R"({"message":")") + stoppedText + R"(","running":false,"state":"failed"})");
  // The pending profile written before the upload survives: valid, not ready, with the site as
  // server.
  pcProfile pending = b->currentProfile();
  EXPECT_TRUE(pending.valid());
  EXPECT_FALSE(pending.Ready);
  EXPECT_EQ(pending.Server, site);
  for (const auto& request : account.requests()) EXPECT_NE(request.method, "PUT");
}

TEST_F(SetupFlow, TheDeadlineEndsASetupThatTakesTooLong) {
  // With a 300 ms limit the held site check cannot finish. The deadline ends the setup with the
  // same stopped text as a cancel.
  b->deployLimit = 300ms;
  account.holdHealth = true;
  ASSERT_TRUE(b->beginSetup(goodInput()));
  waitForEnd();
  EXPECT_EQ(state("state"), R"("failed")");
  EXPECT_EQ(state("message"), std::string("\"") + stoppedText + "\"");
  EXPECT_EQ(state("running"), "false");
}

TEST_F(SetupFlow, FailureShowsTheDeploymentsOwnText) {
  // An empty subdomain makes the deployment fail with its own message, and no profile is stored.
  account.set([](fakeAccount::state& s) { s.subdomain = ""; });
  ASSERT_TRUE(b->beginSetup(goodInput()));
  waitForEnd();
  EXPECT_EQ(state("state"), R"("failed")");
  EXPECT_EQ(state("message"),
            R"("Aktifkan subdomain workers.test pada dashboard Workers Cloudflare terlebih dahulu")");
  EXPECT_FALSE(b->currentProfile().valid());
}

TEST_F(SetupFlow, StopSetupCancelsAndWaitsForTheTask) {
  account.holdHealth = true;
  ASSERT_TRUE(b->beginSetup(goodInput()));
  ASSERT_TRUE(account.healthReached.waitFor(30s));
  // stopSetup returns only after the task ended: the state is already failed and the site check's
  // context is done.
  b->stopSetup();
  EXPECT_EQ(state("running"), "false");
  EXPECT_EQ(state("state"), R"("failed")");
  EXPECT_TRUE(account.healthContext()->done());
  // A second stop, as at destruction, changes nothing.
  b->stopSetup();
  EXPECT_EQ(state("state"), R"("failed")");
}

TEST_F(SetupFlow, DestroyingTheBridgeStopsARunningSetup) {
  account.holdHealth = true;
  ASSERT_TRUE(b->beginSetup(goodInput()));
  ASSERT_TRUE(account.healthReached.waitFor(30s));
  // Destroying the bridge cancels the held setup. A fresh bridge is made because TearDown calls
  // stopSetup on b.
  b.reset();
  EXPECT_TRUE(account.healthContext()->done());
  b = newBridge();  // for TearDown
}

TEST_F(SetupFlow, Routes) {
  // The token guards every setup route.
  EXPECT_EQ(call("GET", "/api/cloudflare/status", "", false).status, 403);
  EXPECT_EQ(call("POST", "/api/cloudflare/start", inputJSON(goodInput()), false).status, 403);
  EXPECT_EQ(call("GET", "/api/cloudflare/start").status, 404);
  EXPECT_EQ(call("GET", "/api/cloudflare/status/").status, 404);

  auto status = call("GET", "/api/cloudflare/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, "{\"running\":false}\n");

  struct row {
    std::string body;
    std::string error;
  };
  setupInput noConsent = goodInput();
  noConsent.Publish = false;
  // Malformed JSON, unknown keys and trailing values share one text. The consent refusal has its
  // own. Each is answered with 400.
  const row refusals[] = {
      {"{", "Permintaan tidak valid"},
      {R"({"accountID":"x","extra":1})", "Permintaan tidak valid"},
      {inputJSON(goodInput()) + "{}", "Permintaan tidak valid"},
      {inputJSON(noConsent), "Centang persetujuan menerbitkan website pada akun ini"},
  };
  for (const row& r : refusals) {
    SCOPED_TRACE(r.body);
    auto reply = call("POST", "/api/cloudflare/start", r.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, writeJSON(json{{"error", r.error}}) + "\n");
  }

  account.holdHealth = true;
  auto started = call("POST", "/api/cloudflare/start", inputJSON(goodInput()));
  // An accepted start answers 202 with the status map, already running and working.
  EXPECT_EQ(started.status, 202);
  EXPECT_EQ(started.contentType, "application/json");
  auto answer = parseJSON(started.body);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["running"], true);
  EXPECT_EQ((*answer)["state"], "working");

  auto again = call("POST", "/api/cloudflare/start", inputJSON(goodInput()));
  // On this route a second start is 400, while a profile import during setup is 409.
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, "{\"error\":\"Penyiapan sedang berlangsung\"}\n");
  // A profile import waits for the setup.
  EXPECT_EQ(call("POST", "/api/profile", "{}").status, 409);

  ASSERT_TRUE(account.healthReached.waitFor(30s));
  account.releaseHealth.raise();
  waitForEnd();
  auto done = parseJSON(call("GET", "/api/cloudflare/status").body);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["state"], "ready");
  EXPECT_EQ((*done)["server"], site);
  EXPECT_EQ((*done)["running"], false);

  // Cancelling with nothing running only reports.
  auto cancel = call("POST", "/api/cloudflare/cancel", "{}");
  EXPECT_EQ(cancel.status, 200);
  EXPECT_EQ(parseJSON(cancel.body).value()["state"], "ready");
}

}  // namespace
}  // namespace oxae
