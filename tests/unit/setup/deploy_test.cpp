// The setup request's rules and the deployment against a scripted Cloudflare account on
// loopback: the order of the calls, what is uploaded and what is stored, and where a
// deployment stops.

#include "setup/deploy.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/settings.h"
#include "tests/support/fake_cloudflare_account.h"

namespace oxae {
namespace {

using testing::fakeAccount;
using testing::fakeAccountID;
using testing::fakeAPIToken;

constexpr const char* workersDomain = "workers.test";
const std::string site = std::string("https://corvane-site.acct.") + workersDomain;
// A well-formed stored server key: 64 hexadecimal characters. The "invalid profile" row uses
// "short" to show that the key's shape is checked.
const std::string oldKey(64, 'b');

// Passes validate. Each row below changes one or two fields of it.
setupInput goodInput() {
  setupInput input;
  input.AccountID = fakeAccountID;
  input.APIToken = fakeAPIToken;
  input.WorkerName = "corvane-site";
  input.TurnID = "turn-key_1";
  input.TurnToken = "turn-token";
  input.Publish = true;
  return input;
}

// A profile as an earlier run would have stored it, with oldKey as its key. Passing ready false
// models the pending profile of a run that stopped early.
pcProfile profileFor(const std::string& server, const std::string& account, bool ready = true) {
  return pcProfile{profileKind, 1, "corvane-site", server, oldKey, account, ready};
}

// The order the rows prove: consent first, then account ID and worker name, then the API token,
// then the TURN pair being both set or both empty, then the TURN values. The boundaries shown: a
// 32-character hex account ID; a name of 3 to 63 characters starting with a lowercase letter; a
// token of 20 to 512 characters without CR; a TURN ID of up to 200 and a token of up to 512
// characters, neither containing CR or LF.
TEST(Validate, FirstFailureWinsInItsOrder) {
  struct row {
    const char* what;
    void (*change)(setupInput&);
    const char* error;  // nullptr: accepted
  };
  const row rows[] = {
      {"all good", [](setupInput&) {}, nullptr},
      {"no consent beats everything",
       [](setupInput& i) {
         // Resetting the input clears Publish. Every other field is then made invalid too, and the
         // consent error still comes first.
         i = setupInput{};
         i.AccountID = "x";
         i.APIToken = "short\n";
         i.WorkerName = "A";
         i.TurnID = std::string(300, 'x');
       },
       "Centang persetujuan menerbitkan website pada akun ini"},
      {"account ID of 31", [](setupInput& i) { i.AccountID.pop_back(); }, "Account ID atau nama Worker tidak valid"},
      {"account ID not hex", [](setupInput& i) { i.AccountID[0] = 'g'; }, "Account ID atau nama Worker tidak valid"},
      {"name of two letters", [](setupInput& i) { i.WorkerName = "ab"; }, "Account ID atau nama Worker tidak valid"},
      {"name of three letters", [](setupInput& i) { i.WorkerName = "abc"; }, nullptr},
      {"name starting with a digit", [](setupInput& i) { i.WorkerName = "1abc"; },
       "Account ID atau nama Worker tidak valid"},
      {"name with capitals", [](setupInput& i) { i.WorkerName = "Abc"; }, "Account ID atau nama Worker tidak valid"},
      {"name of 63", [](setupInput& i) { i.WorkerName = "a" + std::string(62, '-'); }, nullptr},
      {"name of 64", [](setupInput& i) { i.WorkerName = "a" + std::string(63, 'b'); },
       "Account ID atau nama Worker tidak valid"},
      {"bad name beats bad token",
       [](setupInput& i) {
         i.WorkerName = "ab";
         i.APIToken = "x";
       },
       "Account ID atau nama Worker tidak valid"},
      {"token of 19", [](setupInput& i) { i.APIToken = std::string(19, 't'); }, "Isi API token Cloudflare yang valid"},
      {"token of 20", [](setupInput& i) { i.APIToken = std::string(20, 't'); }, nullptr},
      {"token of 512", [](setupInput& i) { i.APIToken = std::string(512, 't'); }, nullptr},
      {"token of 513", [](setupInput& i) { i.APIToken = std::string(513, 't'); }, "Isi API token Cloudflare yang valid"},
      {"token with CR", [](setupInput& i) { i.APIToken = std::string(30, 't') + "\r"; },
       "Isi API token Cloudflare yang valid"},
      {"TURN ID alone", [](setupInput& i) { i.TurnToken.clear(); }, "Isi TURN Key ID dan token TURN bersama-sama"},
      {"TURN token alone", [](setupInput& i) { i.TurnID.clear(); }, "Isi TURN Key ID dan token TURN bersama-sama"},
      {"no TURN at all",
       [](setupInput& i) {
         i.TurnID.clear();
         i.TurnToken.clear();
       },
       nullptr},
      {"TURN one-sided beats too long",
       [](setupInput& i) {
         i.TurnID = std::string(201, 'k');
         i.TurnToken.clear();
       },
       "Isi TURN Key ID dan token TURN bersama-sama"},
      {"TURN ID of 200", [](setupInput& i) { i.TurnID = std::string(200, 'k'); }, nullptr},
      {"TURN ID of 201", [](setupInput& i) { i.TurnID = std::string(201, 'k'); }, "Kredensial TURN tidak valid"},
      {"TURN token of 513", [](setupInput& i) { i.TurnToken = std::string(513, 'k'); }, "Kredensial TURN tidak valid"},
      {"TURN ID with LF", [](setupInput& i) { i.TurnID = "key\nid"; }, "Kredensial TURN tidak valid"},
      {"TURN token with CR", [](setupInput& i) { i.TurnToken = "tok\ren"; }, "Kredensial TURN tidak valid"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    setupInput input = goodInput();
    r.change(input);
    auto checked = validate(input);
    if (!r.error) {
      EXPECT_TRUE(checked) << checked.error().text;
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text, r.error);
    }
  }
}

// Members are sorted by name at every level, while the bindings array keeps the order HUB, ASSETS,
// SERVER_KEY, then the two TURN secrets. The comparison is against exact text, so member order and
// the absence of whitespace both matter.
TEST(ScriptMetadata, SortedAtEveryLevelWithBindingsInOrder) {
  setupInput input = goodInput();
  EXPECT_EQ(writeJSON(scriptMetadata("K", "J", input, true)),
            R"({"assets":{"config":{"html_handling":"auto-trailing-slash","not_found_handling":"none",)"
            R"("run_worker_first":true},"jwt":"J"},"bindings":[{"class_name":"CorvaneHub","name":"HUB",)"
            R"("type":"durable_object_namespace"},{"name":"ASSETS","type":"assets"},{"name":"SERVER_KEY",)"
            R"("text":"K","type":"secret_text"},{"name":"TURN_KEY_ID","text":"turn-key_1","type":"secret_text"},)"
            R"({"name":"TURN_KEY_API_TOKEN","text":"turn-token","type":"secret_text"}],)"
            R"("compatibility_date":"2026-11-03","keep_bindings":["secret_text"],"main_module":"worker.mjs",)"
            R"("migrations":{"new_tag":"v1","steps":[{"new_sqlite_classes":["CorvaneHub"]}]},)"
            R"("observability":{"enabled":false}})");
}

class Deploy : public ::testing::Test {
 protected:
  // Installs settings whose mirror origin ends up written into the uploaded page and whose workers
  // domain ends up in the site address and in error texts.
  void SetUp() override {
    settings s;
    s.mirrorOrigin = "https://mirror.test";
    s.workersDomain = workersDomain;
    replaceSettings(s);
  }

  // A deployment on the fixture's account that also records the progress shown.
  result<pcProfile> run(const setupInput& input, const pcProfile& current = {}) {
    // Appends each progress message in the order deploy reports it.
    return runOn(account, input, current, [this](const std::string& message) { progress.push_back(message); });
  }

  // A deployment on another account; every profile it stores lands in `stored`.
  result<pcProfile> runOn(fakeAccount& on, const setupInput& input, const pcProfile& current = {},
                          const progressOperation& report = {}) {
    // The store callback records every profile and always succeeds. stored builds up across calls,
    // so the looping tests clear it before each row.
    return deploy(
        on.client(), context::background(),
        [this](const pcProfile& profile) -> status {
          stored.push_back(profile);
          return {};
        },
        report, input, current);
  }

  // The script upload's two parts, split at its boundary.
  struct scriptUpload {
    // Each part's header lines, separated from its data at the first blank line.
    std::string metadataHead, metadata, moduleHead, module;
  };
  // Takes the boundary from Content-Type. Each part runs from just after "--boundary" and its CRLF
  // (hence the +2) up to the next "\r\n--boundary". The closing "--boundary--" has no delimiter
  // after it, so the loop stops there. A body must yield exactly two parts, metadata and then
  // module.
  scriptUpload scriptPartsOf(const testing::recordedRequest& put) {
    const std::string type = put.header("Content-Type").value_or("");
    const std::string prefix = "multipart/form-data; boundary=";
    EXPECT_TRUE(type.starts_with(prefix)) << type;
    const std::string delimiter = "--" + type.substr(prefix.size());
    std::vector<std::string> parts;
    std::size_t at = 0;
    while ((at = put.body.find(delimiter, at)) != std::string::npos) {
      at += delimiter.size();
      std::size_t next = put.body.find("\r\n" + delimiter, at);
      if (next == std::string::npos) break;
      parts.push_back(put.body.substr(at + 2, next - at - 2));
    }
    EXPECT_EQ(parts.size(), 2u);
    EXPECT_TRUE(put.body.ends_with("\r\n" + delimiter + "--\r\n"));
    scriptUpload out;
    // Returns empty parts instead of indexing parts that are not there; the failure is already
    // recorded above.
    if (parts.size() != 2) return out;
    auto split = [](const std::string& part, std::string& head, std::string& data) {
      auto end = part.find("\r\n\r\n");
      head = part.substr(0, end);
      data = part.substr(end + 4);
    };
    split(parts[0], out.metadataHead, out.metadata);
    split(parts[1], out.moduleHead, out.module);
    return out;
  }

  // Finds the first request with this method whose target ends with suffix. A suffix is enough
  // because targets carry the /client/v4/accounts/<id> prefix.
  std::optional<testing::recordedRequest> requestTo(const std::string& method, const std::string& suffix) {
    for (const auto& request : account.requests()) {
      if (request.method == method && request.target.ends_with(suffix)) return request;
    }
    return std::nullopt;
  }

  // A fresh fake account per test. The looping tests build their own accounts instead.
  fakeAccount account;
  std::vector<pcProfile> stored;
  std::vector<std::string> progress;
};

// A new site makes seven calls in a fixed order and then health-checks the site address. It stores
// a pending profile (Ready false) before any upload and stores it again as ready, with the same
// key, once the check passes.
TEST_F(Deploy, NewSiteRunsEveryCallInOrderAndStoresThePendingProfileFirst) {
  auto made = run(goodInput());
  ASSERT_TRUE(made) << made.error().text;

  const std::vector<std::string> expected = {
      "GET /workers/subdomain",
      "GET /workers/services/corvane-site",
      "POST /v1/turn/keys/turn-key_1/credentials/generate-ice-servers",
      "POST /workers/scripts/corvane-site/assets-upload-session",
      "POST /workers/assets/upload?base64=true",
      "PUT /workers/scripts/corvane-site",
      "POST /workers/scripts/corvane-site/subdomain",
  };
  EXPECT_EQ(account.calls(), expected);
  EXPECT_EQ(account.healthChecked(), std::vector<std::string>{site});
  EXPECT_EQ(progress, (std::vector<std::string>{"Memeriksa akun dan alamat website…", "Memvalidasi kredensial TURN…",
                                                "Menyiapkan website, APK, dan EXE…",
                                                "Mengunggah halaman dan unduhan aplikasi…",
                                                "Menerbitkan Worker dan layanan pairing…",
                                                "Memeriksa website yang diterbitkan…"}));

  // Bearers: the API token everywhere but the TURN test and the batch upload.
  for (const auto& request : account.requests()) {
    // Every call uses the Workers API token except two: the TURN check uses the TURN token and the
    // asset batch upload uses the session jwt.
    SCOPED_TRACE(request.target);
    std::string bearer = std::string("Bearer ") + fakeAPIToken;
    if (request.target.starts_with("/v1/")) bearer = "Bearer turn-token";
    if (request.target.find("/assets/upload") != std::string::npos) bearer = "Bearer session-jwt";
    EXPECT_EQ(request.header("Authorization"), bearer);
  }
  auto enable = requestTo("POST", "/workers/scripts/corvane-site/subdomain");
  ASSERT_TRUE(enable);
  EXPECT_EQ(enable->body, R"({"enabled":true,"previews_enabled":false})");

  ASSERT_EQ(stored.size(), 2u);
  const pcProfile& pending = stored[0];
  EXPECT_EQ(pending.Kind, "corvane-pc-profile");
  EXPECT_EQ(pending.Version, 1);
  EXPECT_EQ(pending.WorkerName, "corvane-site");
  EXPECT_EQ(pending.Server, site);
  EXPECT_EQ(pending.AccountID, fakeAccountID);
  EXPECT_FALSE(pending.Ready);
  EXPECT_EQ(pending.ServerKey.size(), 64u);
  // The new key is 64 lowercase hexadecimal characters.
  EXPECT_EQ(pending.ServerKey.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(stored[1].Ready);
  EXPECT_EQ(stored[1].ServerKey, pending.ServerKey);
  EXPECT_EQ(made->Server, site);
  EXPECT_TRUE(made->Ready);

  auto put = requestTo("PUT", "/workers/scripts/corvane-site");
  ASSERT_TRUE(put);
  scriptUpload parts = scriptPartsOf(*put);
  EXPECT_EQ(parts.metadataHead, "Content-Disposition: form-data; name=\"metadata\"\r\nContent-Type: application/json");
  EXPECT_EQ(parts.moduleHead,
            "Content-Disposition: form-data; name=\"worker.mjs\"; filename=\"worker.mjs\"\r\n"
            "Content-Type: application/javascript+module");
  EXPECT_EQ(parts.module, testing::fakeWorkerScript);
  // The uploaded metadata is exactly what scriptMetadata builds from the stored key and
  // "completion-jwt".
  EXPECT_EQ(parts.metadata, writeJSON(scriptMetadata(pending.ServerKey, "completion-jwt", goodInput(), true)));

  // The published page takes the QR codes of this bridge: its mirror-site origin is written in.
  auto batch = requestTo("POST", "/workers/assets/upload?base64=true");
  ASSERT_TRUE(batch);
  // The batch is uploaded base64-encoded, so the test searches for the encoded meta tag carrying
  // the mirror origin from SetUp.
  EXPECT_NE(batch->body.find(base64Encode(R"(<meta name="corvane-mirror-origin" content="https://mirror.test">)")),
            std::string::npos);
}

// stored[0] and stored[2] are the pending profiles of the two runs. Each new site gets a freshly
// drawn key.
TEST_F(Deploy, TwoSetupsOfNewSitesDrawDifferentKeys) {
  ASSERT_TRUE(run(goodInput()));
  ASSERT_TRUE(run(goodInput()));
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_NE(stored[0].ServerKey, stored[2].ServerKey);
}

// Both answers count as "no such worker". A first setup then needs TURN, and it fails after the
// two lookups without storing anything.
TEST_F(Deploy, FirstSetupWithoutTurnStopsAfterTheTwoLookups) {
  // A 404, or Cloudflare's code for an unknown service under another status.
  const std::pair<int, int> newWorker[] = {{404, 10007}, {400, 10090}};
  for (auto [httpStatus, code] : newWorker) {
    SCOPED_TRACE(code);
    fakeAccount fresh;
    fresh.set([&](fakeAccount::state& s) {
      s.serviceStatus = httpStatus;
      s.serviceBody = testing::refusal(code);
    });
    setupInput input = goodInput();
    input.TurnID.clear();
    input.TurnToken.clear();
    stored.clear();
    auto made = runOn(fresh, input);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text, "Isi TURN Key ID dan API token TURN untuk penyiapan pertama");
    EXPECT_EQ(fresh.calls(),
              (std::vector<std::string>{"GET /workers/subdomain", "GET /workers/services/corvane-site"}));
    EXPECT_TRUE(stored.empty());
  }
}

// Updating a worker created by an earlier setup needs no TURN. No TURN call is made, the old key
// is kept, and the profile stays ready. A single trailing slash on the stored address is
// tolerated, and an empty account ID is filled in from the input.
TEST_F(Deploy, UpdateWithoutTurnKeepsTheKeyAndTheWorkersSecrets) {
  struct row {
    const char* what;
    std::string server;
    std::string account;
  };
  const row rows[] = {
      {"same address and account", site, fakeAccountID},
      {"address stored with a trailing slash", site + "/", fakeAccountID},
      {"profile without account", site, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fakeAccount existing;
    // The existing worker carries CorvaneHub with migration tag v1. An extra class beside it does
    // not stop the update.
    existing.workerExists({"Other", "CorvaneHub"}, "v1");
    setupInput input = goodInput();
    input.TurnID.clear();
    input.TurnToken.clear();
    stored.clear();
    auto made = runOn(existing, input, profileFor(r.server, r.account));
    ASSERT_TRUE(made) << made.error().text;

    for (const std::string& call : existing.calls()) EXPECT_EQ(call.find("/turn/"), std::string::npos) << call;
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_TRUE(stored[0].Ready) << "an update of a working site stays ready";
    EXPECT_EQ(stored[0].ServerKey, oldKey);
    EXPECT_EQ(stored[0].Server, site);
    EXPECT_EQ(stored[0].AccountID, fakeAccountID);
    EXPECT_EQ(made->ServerKey, oldKey);

    std::optional<testing::recordedRequest> put;
    for (const auto& request : existing.requests()) {
      if (request.method == "PUT") put = request;
    }
    ASSERT_TRUE(put);
    auto metadata = parseJSON(scriptPartsOf(*put).metadata);
    ASSERT_TRUE(metadata);
    // The update sends no migrations. keep_bindings keeps the worker's existing secret_text
    // bindings, so only SERVER_KEY is sent again, carrying the old key.
    EXPECT_FALSE(metadata->contains("migrations"));
    EXPECT_EQ((*metadata)["keep_bindings"], orderedJson::array({"secret_text"}));
    const auto& bindings = (*metadata)["bindings"];
    ASSERT_EQ(bindings.size(), 3u);
    EXPECT_EQ(bindings[0]["name"], "HUB");
    EXPECT_EQ(bindings[1]["name"], "ASSETS");
    EXPECT_EQ(bindings[2]["name"], "SERVER_KEY");
    EXPECT_EQ(bindings[2]["text"], oldKey);
  }
}

// An existing worker is refused as taken unless its tag is v1 and it has the class name in exactly
// this case. After that, the current profile must match the site (at most one trailing slash), the
// account and a well-formed key, or the worker is refused as foreign. Either way only the two
// lookups run and nothing is stored.
TEST_F(Deploy, AnExistingWorkerMustBeOursAndOursToUpdate) {
  const char* taken = "Nama Worker sudah dipakai layanan lain atau versi yang tidak dikenal. Pilih nama baru";
  const char* foreign = "Impor profil PC website lama sebelum memperbarui, atau gunakan nama Worker baru";
  struct row {
    const char* what;
    std::vector<std::string> handlers;
    std::string tag;
    pcProfile current;
    const char* error;
  };
  const row rows[] = {
      {"another migration tag", {"CorvaneHub"}, "v2", profileFor(site, fakeAccountID), taken},
      {"no tag", {"CorvaneHub"}, "", profileFor(site, fakeAccountID), taken},
      {"another class", {"corvanehub"}, "v1", profileFor(site, fakeAccountID), taken},
      {"no profile", {"CorvaneHub"}, "v1", pcProfile{}, foreign},
      {"profile of another site", {"CorvaneHub"}, "v1", profileFor("https://other.acct.workers.test", ""), foreign},
      {"profile of another account", {"CorvaneHub"}, "v1", profileFor(site, std::string(32, 'f')), foreign},
      {"two trailing slashes", {"CorvaneHub"}, "v1", profileFor(site + "//", fakeAccountID), foreign},
      {"invalid profile", {"CorvaneHub"}, "v1",
       pcProfile{profileKind, 1, "corvane-site", site, "short", fakeAccountID, true}, foreign},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fakeAccount existing;
    existing.workerExists(r.handlers, r.tag);
    stored.clear();
    auto made = runOn(existing, goodInput(), r.current);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text, r.error);
    EXPECT_EQ(existing.calls().size(), 2u);
    EXPECT_TRUE(stored.empty());
  }
}

// The default fake account has no worker, so this is a new worker. The earlier pending profile for
// the same site and account gives its key, and the first stored profile stays not ready.
TEST_F(Deploy, NewWorkerOfAnEarlierFailedRunReusesThePendingKey) {
  // The pending profile of a run that stopped before the script upload.
  auto made = run(goodInput(), profileFor(site, fakeAccountID, false));
  ASSERT_TRUE(made) << made.error().text;
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_FALSE(stored[0].Ready);
  EXPECT_EQ(stored[0].ServerKey, oldKey);
  EXPECT_EQ(made->ServerKey, oldKey);
}

// A missing, empty or malformed subdomain gives the dashboard hint, which names the configured
// workers domain. Any other refusal is passed on as a Cloudflare refusal. In every row only the
// subdomain lookup runs and nothing is stored.
TEST_F(Deploy, SubdomainMustBeUsable) {
  const std::string turnItOn = "Aktifkan subdomain workers.test pada dashboard Workers Cloudflare terlebih dahulu";
  struct row {
    const char* what;
    std::function<void(fakeAccount::state&)> change;
    std::string error;
  };
  const row rows[] = {
      // Cloudflare answers the lookup of an account without a subdomain with "not found".
      {"none chosen yet", [](fakeAccount::state& s) { s.subdomain = ""; }, turnItOn},
      {"not found under another status",
       [](fakeAccount::state& s) {
         s.subdomainStatus = 200;
         s.subdomainBody = testing::refusal(10007);
       },
       turnItOn},
      {"an empty subdomain",
       [](fakeAccount::state& s) {
         s.subdomainStatus = 200;
         s.subdomainBody = testing::envelope(R"({"subdomain":""})");
       },
       turnItOn},
      {"starting with a hyphen", [](fakeAccount::state& s) { s.subdomain = "-acct"; }, turnItOn},
      {"with capitals", [](fakeAccount::state& s) { s.subdomain = "Acct"; }, turnItOn},
      {"with a dot", [](fakeAccount::state& s) { s.subdomain = "acct.x"; }, turnItOn},
      {"with an underscore", [](fakeAccount::state& s) { s.subdomain = "a_b"; }, turnItOn},
      // Any other refusal is Cloudflare's, as it said it.
      {"a refused token",
       [](fakeAccount::state& s) {
         s.subdomainStatus = 403;
         s.subdomainBody = testing::refusal(10000);
       },
       "Cloudflare menolak permintaan (HTTP 403, kode 10000). Periksa Account ID, izin token Workers, dan kuota akun"},
      {"another not found",
       [](fakeAccount::state& s) {
         s.subdomainStatus = 404;
         s.subdomainBody = testing::refusal(7003);
       },
       "Cloudflare menolak permintaan (HTTP 404, kode 7003). Periksa Account ID, izin token Workers, dan kuota akun"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fakeAccount fresh;
    fresh.set(r.change);
    stored.clear();
    auto made = runOn(fresh, goodInput());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text, r.error);
    EXPECT_EQ(fresh.calls().size(), 1u);
    EXPECT_TRUE(stored.empty());
  }
}

// The limit is 25 MiB, which is 26214400 bytes. One byte over is refused before any assets call,
// and exactly the limit is accepted.
TEST_F(Deploy, AnAppAboveTheFileLimitIsRefusedBeforeAnythingIsUploaded) {
  fakeAccount big;
  big.set([](fakeAccount::state& s) { s.apkSize = 25 * 1024 * 1024 + 1; });
  auto made = runOn(big, goodInput());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text, "APK melebihi batas 25 MiB per berkas di Cloudflare");
  for (const std::string& call : big.calls()) EXPECT_EQ(call.find("assets"), std::string::npos) << call;

  fakeAccount largest;
  largest.set([](fakeAccount::state& s) { s.apkSize = 25 * 1024 * 1024; });
  auto taken = runOn(largest, goodInput());
  EXPECT_TRUE(taken) << taken.error().text;
}

// Refusals at the lookups or the TURN check end the run before the pending profile is stored.
// stored is not cleared between rows here; the check still holds because neither row stores
// anything.
TEST_F(Deploy, FailuresOfLaterStepsKeepThePendingProfile) {
  // Refusals before the pending profile: nothing stored.
  struct row {
    const char* what;
    void (*change)(fakeAccount::state&);
    const char* error;
  };
  const row rows[] = {
      // A refused service lookup other than "not found" is Cloudflare's refusal.
      {"service lookup refused",
       [](fakeAccount::state& s) {
         s.serviceStatus = 403;
         s.serviceBody = testing::refusal(10000);
       },
       "Cloudflare menolak permintaan (HTTP 403, kode 10000). Periksa Account ID, izin token Workers, dan kuota akun"},
      {"TURN key refused", [](fakeAccount::state& s) { s.turnStatus = 401; },
       "TURN Key ID/API token ditolak. Gunakan kredensial Realtime TURN, bukan token deploy Workers"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fakeAccount refusing;
    refusing.set(r.change);
    auto refused = runOn(refusing, goodInput());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, r.error);
    EXPECT_TRUE(stored.empty());
  }

  // The relay script missing from the executable: found after the upload, with the
  // pending profile already stored.
  fakeAccount noScript;
  // Without the relay script the run fails after the asset upload. By then the pending profile is
  // already stored, and the script PUT is never sent.
  noScript.set([](fakeAccount::state& s) { s.workerScriptPresent = false; });
  auto missing = runOn(noScript, goodInput());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "Worker tidak lengkap dalam EXE");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_FALSE(stored[0].Ready);
  for (const std::string& call : noScript.calls()) EXPECT_FALSE(call.starts_with("PUT")) << call;

  // A profile store that refuses ends the deployment before any upload.
  fakeAccount storeFails;
  // Calls deploy directly with a store that always fails, no progress report and no current
  // profile. The store error is returned as it was given.
  auto unstored = deploy(
      storeFails.client(), context::background(), [](const pcProfile&) -> status { return fail("Profil tidak dapat disimpan"); },
      {}, goodInput(), {});
  ASSERT_FALSE(unstored);
  EXPECT_EQ(unstored.error().text, "Profil tidak dapat disimpan");
  for (const std::string& call : storeFails.calls()) EXPECT_EQ(call.find("assets"), std::string::npos) << call;
}

}  // namespace
}  // namespace oxae
