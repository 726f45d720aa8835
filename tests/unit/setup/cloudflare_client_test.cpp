// The Cloudflare client against a scripted HTTPS server on loopback, trusted through a
// CA file made for the test, as OXAE_CA_FILE points the bridge at a local CA.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/task.h"
#include "setup/cloudflare_client.h"
#include "tests/support/https_test_server.h"

namespace oxae {
namespace {

// Decoding target for the envelope tests. Its single member starts as "before", so any case that
// leaves it unchanged shows the client wrote nothing into it.
struct subdomainResult {
  std::string subdomain;
};

}  // namespace

// Binds the JSON member "subdomain" to the struct so that into(target) can fill it. The envelope
// cases show that member names match in any letter case and that unknown members such as "extra"
// are ignored.
template <>
struct jsonRecord<subdomainResult> {
  static constexpr auto fields = std::make_tuple(jsonField("subdomain", &subdomainResult::subdomain));
};

namespace {

using namespace std::chrono_literals;
using testing::httpsTestServer;
using testing::recordedRequest;
using testing::scriptedReply;

// The client's fixed error texts. Tests compare whole strings, so any change to the wording in the
// client must be copied here as well.
constexpr const char* unbuildableText = "Permintaan Cloudflare tidak dapat dibuat";
constexpr const char* unreachableText = "Cloudflare tidak dapat dijangkau. Periksa internet";
constexpr const char* unreadableText = "Respons Cloudflare tidak dapat dibaca";
constexpr const char* changedText = "Format respons Cloudflare berubah";
constexpr const char* turnIDText = "TURN Key ID tidak valid";
constexpr const char* turnUnreachableText = "Validasi TURN tidak dapat dihubungi";
constexpr const char* turnRefusedText =
    "TURN Key ID/API token ditolak. Gunakan kredensial Realtime TURN, bukan token deploy Workers";
constexpr const char* unverifiedText =
    "Website sudah dikirim, tetapi verifikasi belum selesai. Jalankan penyiapan lagi dengan nama yang sama";
// A health answer the site check accepts: ready, relay configured and this exact version string.
// The failing-site test changes one of these at a time.
constexpr const char* healthyBody = R"({"ready":true,"relayConfigured":true,"version":"1.3-rc8"})";

// Reads the file as raw bytes so it can be compared byte for byte with the client's copy. If the
// file cannot be opened, the iterator range is empty and the result is an empty string.
std::string readWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Points both API bases at the one test origin, so Cloudflare calls arrive under /client/v4 and
// TURN calls under /v1 on the same server. caFile decides which CA the client trusts.
cloudflareClient clientFor(const std::string& origin, const std::string& caFile) {
  settings config;
  config.cloudflareApiBase = origin + "/client/v4";
  config.turnApiBase = origin + "/v1";
  config.caFile = caFile;
  return newCloudflareClient(config);
}

// Builds an immediate reply with the stall flag false. Headers default to none.
scriptedReply answer(int status, std::string body, headerList headers = {}) {
  return scriptedReply{status, std::move(headers), std::move(body), false};
}

// Each test gets a fresh server and a client that trusts its CA. server must stay declared before
// client, because client's initializer calls server.origin() and members are built in declaration
// order.
class CloudflareClient : public ::testing::Test {
 protected:
  httpsTestServer server;
  cloudflareClient client = clientFor(server.origin(), server.caFile());
  contextPtr ctx = context::background();

  // client.api is the Cloudflare base, so for example "/plain" becomes origin +
  // "/client/v4/plain".
  std::string apiURL(const std::string& path) const { return client.api + path; }
};

// The refusal text embeds both the status and the code. asCFAPIError gets them back only from an
// error that toError produced.
TEST(CloudflareRefusal, CarriesStatusCodeAndTheFixedText) {
  const error refused = cfAPIError{404, 10090}.toError();
  EXPECT_EQ(refused.text,
            "Cloudflare menolak permintaan (HTTP 404, kode 10090). Periksa Account ID, izin token Workers, dan kuota akun");
  auto back = asCFAPIError(refused);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Status, 404);
  EXPECT_EQ(back->Code, 10090);
  // Other failures are not refusals, even one that carries an HTTP status.
  EXPECT_FALSE(asCFAPIError(error(unreachableText)));
  EXPECT_FALSE(asCFAPIError(error("other", 404, 10090)));
}

// One scripted answer and its expected outcome. A case expects success only when wantError is
// empty and wantRefusal is unset.
struct envelopeCase {
  const char* name;
  int status;
  std::string body;
  headerList headers;
  std::string wantError;                 // empty: success
  std::optional<cfAPIError> wantRefusal;  // with wantError empty
  std::string wantSubdomain;             // the target after the call
};

TEST_F(CloudflareClient, EnvelopeDecidesSuccessRefusalOrUnreadable) {
  // An envelope holding this name is longer than envelopeLimit by the JSON around it, so it must
  // fail. The last case pads a short envelope past the same limit and still passes, which shows
  // the cap applies to the envelope and not to the trailing bytes.
  const std::string hugeName(envelopeLimit, 'a');
  // An absolute Location on the same server. The single recorded request per case shows it is not
  // followed.
  const std::string relocated = server.origin() + "/client/v4/elsewhere";
  // Rules these rows pin down. A refusal comes from success false, success missing, or a non-2xx
  // status; its code is the first entry in errors, or 0 when there are none (the [10000, 2] row
  // gives 10000). On a refusal the target is untouched even when a result is present. A missing or
  // null result succeeds but leaves the target as it was. A result of the wrong shape gives
  // changedText, and a body that is not the expected envelope gives unreadableText.
  const envelopeCase cases[] = {
      {"result decoded", 200, R"({"success":true,"errors":[],"result":{"subdomain":"acme","extra":[1]}})", {}, "", {}, "acme"},
      {"member names in any letter case", 200, R"({"Success":true,"RESULT":{"SubDomain":"acme"}})", {}, "", {}, "acme"},
      {"2xx refused", 200, R"({"success":false,"errors":[{"code":10000},{"code":2}],"result":{"subdomain":"x"}})", {}, "",
       cfAPIError{200, 10000}, "before"},
      {"refused without codes", 403, R"({"success":false,"errors":[]})", {}, "", cfAPIError{403, 0}, "before"},
      {"success missing", 500, R"({"errors":[{"code":7003}]})", {}, "", cfAPIError{500, 7003}, "before"},
      {"success on an error status", 404, R"({"success":true,"result":{"subdomain":"x"}})", {}, "", cfAPIError{404, 0},
       "before"},
      {"HTML error page", 404, "<!DOCTYPE html><html><body>Not found</body></html>", {{"Content-Type", "text/html"}},
       unreadableText, {}, "before"},
      {"empty body", 200, "", {}, unreadableText, {}, "before"},
      {"success of the wrong type", 200, R"({"success":"true","result":{"subdomain":"x"}})", {}, unreadableText, {},
       "before"},
      {"error code of the wrong type", 400, R"({"success":false,"errors":[{"code":"10090"}]})", {}, unreadableText, {},
       "before"},
      {"redirect read as an envelope", 301, R"({"success":false,"errors":[{"code":9}]})", {{"Location", "/elsewhere"}},
       "", cfAPIError{301, 9}, "before"},
      {"redirect without envelope", 302, "", {{"Location", relocated}}, unreadableText, {}, "before"},
      {"no result", 200, R"({"success":true})", {}, "", {}, "before"},
      {"null result", 200, R"({"success":true,"result":null})", {}, "", {}, "before"},
      {"result of another shape", 200, R"({"success":true,"result":["acme"]})", {}, changedText, {}, "before"},
      {"result member of the wrong type", 200, R"({"success":true,"result":{"subdomain":5}})", {}, changedText, {},
       "before"},
      {"content after the envelope", 200, "{\"success\":true,\"result\":{\"subdomain\":\"acme\"}}\n<html>", {}, "", {},
       "acme"},
      {"envelope longer than the cap", 200, R"({"success":true,"result":{"subdomain":")" + hugeName + "\"}}", {},
       unreadableText, {}, "before"},
      {"short envelope, long trailer", 200,
       R"({"success":true,"result":{"subdomain":"acme"}})" + std::string(envelopeLimit + 4096, ' '), {}, "", {}, "acme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script captures c by reference. This holds because the request finishes within the same
    // loop iteration.
    server.setScript([&c](const recordedRequest&) { return answer(c.status, c.body, c.headers); });
    // The server keeps every request across cases, so each case checks the count relative to the
    // total before it ran.
    const auto before = server.requests().size();
    subdomainResult target{"before"};
    auto got = client.request(ctx, "GET", apiURL("/accounts/a/workers/subdomain"), "token", "", "", into(target));
    EXPECT_EQ(target.subdomain, c.wantSubdomain);
    // Nothing is followed or retried.
    EXPECT_EQ(server.requests().size(), before + 1);
    if (c.wantError.empty() && !c.wantRefusal) {
      EXPECT_TRUE(got) << got.error().text;
      continue;
    }
    ASSERT_FALSE(got);
    if (c.wantRefusal) {
      auto refusal = asCFAPIError(got.error());
      ASSERT_TRUE(refusal) << got.error().text;
      EXPECT_EQ(refusal->Status, c.wantRefusal->Status);
      EXPECT_EQ(refusal->Code, c.wantRefusal->Code);
      // The refusal's text must equal what text() gives for the same status and code.
      EXPECT_EQ(got.error().text, c.wantRefusal->text());
      continue;
    }
    EXPECT_EQ(got.error().text, c.wantError);
    // Failures that are not refusals must not be recognised as refusals.
    EXPECT_FALSE(asCFAPIError(got.error()));
  }
}

// An empty token or content type sends no header at all. json() always sends Content-Type
// application/json, even for a GET whose std::nullopt body is empty.
TEST_F(CloudflareClient, HeadersAreSentOnlyWhenGivenAndJsonAlwaysNamesItsType) {
  server.setScript([](const recordedRequest&) {
    return answer(200, R"({"success":true,"result":{"jwt":"j","buckets":[["h1","h2"]]}})");
  });
  ASSERT_TRUE(client.request(ctx, "GET", apiURL("/plain"), "", "", ""));
  ASSERT_TRUE(client.request(ctx, "POST", apiURL("/accounts/a/workers/assets/upload?base64=true"), "session-jwt",
                             "multipart/form-data; boundary=b1", "--b1--"));
  orderedJson raw;
  ASSERT_TRUE(client.json(ctx, "GET", apiURL("/accounts/a/workers/subdomain"), "api-token", std::nullopt, into(raw)));
  ASSERT_TRUE(client.json(ctx, "POST", apiURL("/accounts/a/workers/scripts/w/subdomain"), "api-token",
                          orderedJson{{"enabled", true}, {"previews_enabled", false}}));

  // into(raw) receives only the envelope's result member, with its member order kept.
  EXPECT_EQ(raw, orderedJson::parse(R"({"jwt":"j","buckets":[["h1","h2"]]})"));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);

  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/client/v4/plain");
  EXPECT_FALSE(seen[0].header("Authorization"));
  EXPECT_FALSE(seen[0].header("Content-Type"));
  EXPECT_EQ(seen[0].body, "");

  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/client/v4/accounts/a/workers/assets/upload?base64=true");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer session-jwt");
  EXPECT_EQ(seen[1].header("Content-Type"), "multipart/form-data; boundary=b1");
  EXPECT_EQ(seen[1].body, "--b1--");

  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].header("Authorization"), "Bearer api-token");
  EXPECT_EQ(seen[2].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[2].body, "");

  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_EQ(seen[3].header("Content-Type"), "application/json");
  // The body is compact JSON in the order the orderedJson members were inserted.
  EXPECT_EQ(seen[3].body, R"({"enabled":true,"previews_enabled":false})");
}

// A host name in the base URL is resolved to connect. The Host header carries the name and port,
// not the resolved address.
TEST_F(CloudflareClient, HostNamesAreLookedUpAndSentAsHost) {
  server.setScript([](const recordedRequest&) { return answer(200, R"({"success":true})"); });
  // Uses "localhost" in place of the server's numeric origin.
  const std::string byName = "https://localhost:" + std::to_string(server.port());
  auto named = clientFor(byName, server.caFile());
  auto got = named.request(ctx, "GET", named.api + "/x", "", "", "");
  EXPECT_TRUE(got) << got.error().text;
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Host"), "localhost:" + std::to_string(server.port()));
}

TEST_F(CloudflareClient, RequestsThatCannotBeBuiltNeverLeave) {
  // Cases in order: no scheme; plain http (substr(5) drops "https" and keeps "://host:port"); a
  // method containing a space; an empty method; user info in the URL; a port above 65535; a space
  // in the path. Each is rejected before anything is sent.
  const std::pair<const char*, std::string> cases[] = {
      {"GET", "not a url"},
      {"GET", "http" + server.origin().substr(5) + "/client/v4/x"},
      {"GE T", apiURL("/x")},
      {"", apiURL("/x")},
      {"GET", "https://user@" + server.origin().substr(8) + "/x"},
      {"GET", "https://127.0.0.1:99999/x"},
      {"GET", apiURL("/a b")},
  };
  for (const auto& [method, url] : cases) {
    auto got = client.request(ctx, method, url, "", "", "");
    ASSERT_FALSE(got) << method << " " << url;
    EXPECT_EQ(got.error().text, unbuildableText) << method << " " << url;
  }
  // A token cannot add header lines of its own.
  auto smuggled = client.request(ctx, "GET", apiURL("/x"), "token\r\nX-Other: 1", "", "");
  ASSERT_FALSE(smuggled);
  EXPECT_EQ(smuggled.error().text, unbuildableText);
  // Checked after every case: not one request reached the server.
  EXPECT_TRUE(server.requests().empty());
}

// Three kinds of no answer all give unreachableText: a closed port, a server whose certificate is
// not trusted, and the client's own timeout.
TEST_F(CloudflareClient, NoAnswerIsUnreachableUnlessTheContextEnded) {
  auto closed = clientFor("https://127.0.0.1:" + std::to_string(testing::closedPort()), server.caFile());
  auto refused = closed.request(ctx, "GET", closed.api + "/x", "", "", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, unreachableText);

  // A server the trust store does not vouch for gets no request.
  auto untrusting = clientFor(server.origin(), "");
  auto untrusted = untrusting.request(ctx, "GET", untrusting.api + "/x", "", "", "");
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().text, unreachableText);
  EXPECT_TRUE(server.requests().empty());

  // The client's own time limit, with the caller's context still live.
  server.setScript([](const recordedRequest&) { return scriptedReply{.stall = true}; });
  // Copies the client and swaps in an http client with a 300 ms limit. The fixture's client keeps
  // its own http client.
  auto impatient = client;
  impatient.http = std::make_shared<const httpsClient>(httpsClient::options{300ms, server.caFile()});
  // The stalled server never answers. With ctx still live, the timeout is reported as unreachable
  // rather than as a deadline.
  auto stalled = impatient.request(ctx, "GET", apiURL("/x"), "", "", "");
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().text, unreachableText);
}

// When the caller's context ends, the context's own error (canceled or deadline) is returned
// rather than unreachable, and it is never a refusal.
TEST_F(CloudflareClient, EndingTheContextAbortsTheCallWithItsOwnError) {
  server.setScript([](const recordedRequest&) { return scriptedReply{.stall = true}; });

  auto call = context::withCancel(ctx);
  // Runs alongside the request that is blocked on the stalled server and cancels it after 100 ms.
  task canceller("cancel", [call](const contextPtr&) {
    std::this_thread::sleep_for(100ms);
    call->cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto cancelled = client.request(call, "GET", apiURL("/x"), "token", "", "");
  // Well before the 60-second limit: the request in flight was aborted.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text, canceledText);
  EXPECT_FALSE(asCFAPIError(cancelled.error()));

  // A context timeout of 200 ms gives deadlineText, not unreachableText.
  auto expiring = context::withTimeout(ctx, 200ms);
  auto expired = client.request(expiring, "GET", apiURL("/x"), "token", "", "");
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().text, deadlineText);

  // A context that has already ended stops json() before it connects, so the request count does
  // not change.
  const auto before = server.requests().size();
  auto ended = context::withCancel(ctx);
  ended->cancel();
  auto late = client.json(ended, "GET", apiURL("/x"), "token", std::nullopt);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, canceledText);
  EXPECT_EQ(server.requests().size(), before);
}

// Key IDs are checked locally before the ID is put into a URL path. The empty ID is accepted with
// no request. Slashes, dots, "..", spaces and escaped non-ASCII bytes are all rejected.
TEST_F(CloudflareClient, TurnKeyIDsAreCheckedBeforeAnyRequest) {
  const std::pair<const char*, const char*> cases[] = {
      {"", nullptr}, {"a/b", turnIDText}, {"a.b", turnIDText}, {"../keys", turnIDText},
      {"key id", turnIDText}, {"k\xc3\xa9y", turnIDText},
  };
  for (const auto& [id, want] : cases) {
    setupInput input{.TurnID = id, .TurnToken = "turn-token"};
    auto got = client.validateTURN(ctx, input);
    if (!want) {
      EXPECT_TRUE(got) << id;
      continue;
    }
    ASSERT_FALSE(got) << id;
    EXPECT_EQ(got.error().text, want) << id;
  }
  // No case reached the server, the accepted empty ID included.
  EXPECT_TRUE(server.requests().empty());
}

// Validation passes on a 201 whose iceServers array holds an entry with urls, username and
// credential. The refusal rows each break one of these conditions or the size limit, and all of
// them give turnRefusedText.
TEST_F(CloudflareClient, TurnKeyPassesOnlyWithIssuedCredentials) {
  server.setScript([](const recordedRequest&) {
    return answer(201, R"({"iceServers":[{"urls":["turn:turn.example:3478"],"username":"u","credential":"c"}]})");
  });
  setupInput input{.AccountID = "0123456789abcdef0123456789abcdef", .APIToken = "workers-api-token",
                   .TurnID = "Key_1-a", .TurnToken = "turn-token"};
  auto passed = client.validateTURN(ctx, input);
  EXPECT_TRUE(passed) << passed.error().text;
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // The key ID becomes a path segment under the TURN base /v1.
  EXPECT_EQ(seen[0].target, "/v1/turn/keys/Key_1-a/credentials/generate-ice-servers");
  // The request asks for credentials with a 60-second ttl, sent as compact JSON of exactly 10
  // bytes.
  EXPECT_EQ(seen[0].body, R"({"ttl":60})");
  EXPECT_EQ(seen[0].body.size(), 10u);
  // Authorises with the TURN token, not the input's Workers APIToken.
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer turn-token");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");

  // Rows: status 200 instead of 201; an empty array; an object in place of the array; no member; a
  // body that is not JSON; an answer longer than turnAnswerLimit; status 401.
  const std::pair<int, std::string> refusals[] = {
      {200, R"({"iceServers":[{"username":"u"}]})"},
      {201, R"({"iceServers":[]})"},
      {201, R"({"iceServers":{"urls":["turn:x"],"username":"u"}})"},
      {201, R"({})"},
      {201, "not json"},
      {201, R"({"iceServers":[{"username":")" + std::string(turnAnswerLimit, 'u') + "\"}]}"},
      {401, R"({"iceServers":[{"username":"u"}]})"},
  };
  for (const auto& [status, body] : refusals) {
    // Captures the structured bindings by reference. This holds because validateTURN completes
    // within the iteration.
    server.setScript([&](const recordedRequest&) { return answer(status, body); });
    auto got = client.validateTURN(ctx, input);
    // The body is cut to 60 characters so the oversized row stays readable in the failure message.
    ASSERT_FALSE(got) << status << " " << body.substr(0, 60);
    EXPECT_EQ(got.error().text, turnRefusedText) << status << " " << body.substr(0, 60);
  }

  // When the TURN endpoint cannot be reached the error is turnUnreachableText, kept separate from
  // a refusal.
  auto closed = clientFor("https://127.0.0.1:" + std::to_string(testing::closedPort()), server.caFile());
  auto unreachable = closed.validateTURN(ctx, input);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().text, turnUnreachableText);
}

// Pauses recorded instead of slept; run gives the test a hook into each one.
struct recordedPauses {
  // Every requested pause duration, in call order.
  std::vector<std::chrono::milliseconds> waits;
  // Optional hook called inside each pause before the context is checked, so a test can end the
  // context in the middle of a pause.
  std::function<void()> during;

  // Returns a pause that records its duration and never sleeps. It captures this, so the
  // recordedPauses must outlive any check built on it.
  pauseOperation operation() {
    return [this](const contextPtr& ctx, std::chrono::milliseconds wait) -> status {
      waits.push_back(wait);
      if (during) during();
      // The check comes after during(), so a cancel made in the hook is seen by this same pause.
      if (auto ended = ctx->err()) return std::unexpected(*ended);
      return {};
    };
  }
};

// Each site fails one rule: a different version, relayConfigured false, a 503 status even with a
// healthy body, or HTML. A 1500 ms pause follows every failed try, the twelfth included, which
// gives 12 requests and 12 pauses.
TEST_F(CloudflareClient, SiteThatNeverReportsTheRightStateFailsAfterTwelveTries) {
  const std::pair<int, std::string> sites[] = {
      {200, R"({"ready":true,"relayConfigured":true,"version":"1.3-rc9"})"},
      {200, R"({"ready":true,"relayConfigured":false,"version":"1.3-rc8"})"},
      {503, healthyBody},
      {200, "<html>starting</html>"},
  };
  for (const auto& [status, body] : sites) {
    SCOPED_TRACE(body);
    // A separate server per case, with its own CA. The check gets an http client that trusts that
    // CA and has a 5 s limit.
    httpsTestServer site([&](const recordedRequest&) { return answer(status, body); });
    recordedPauses pauses;
    auto check = siteHealthCheck(std::make_shared<const httpsClient>(httpsClient::options{5s, site.caFile()}),
                                 pauses.operation());
    auto got = check(ctx, site.origin());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, unverifiedText);
    EXPECT_EQ(site.requests().size(), 12u);
    EXPECT_EQ(pauses.waits, std::vector<std::chrono::milliseconds>(12, 1500ms));
  }

  // Attempts without any answer count the same.
  recordedPauses pauses;
  // A closed port gives no answer, and each of those tries still counts toward the twelve.
  auto check = siteHealthCheck(client.http, pauses.operation());
  auto got = check(ctx, "https://127.0.0.1:" + std::to_string(testing::closedPort()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, unverifiedText);
  EXPECT_EQ(pauses.waits.size(), 12u);
}

// Fails twice (a 503, then relay not configured) and passes on the third try. The accepted answer
// uses other letter cases and an extra member. calls is atomic because the server runs the script,
// not the test thread.
TEST_F(CloudflareClient, SiteHealthyOnTheThirdTryPassesAfterTwoPauses) {
  std::atomic<int> calls = 0;
  server.setScript([&](const recordedRequest&) {
    switch (++calls) {
      case 1: return answer(503, "starting");
      case 2: return answer(200, R"({"ready":true,"relayConfigured":false,"version":"1.3-rc8"})");
      default: return answer(200, R"({"READY":true,"RelayConfigured":true,"Version":"1.3-rc8","extra":1})");
    }
  });
  recordedPauses pauses;
  auto check = siteHealthCheck(client.http, pauses.operation());
  auto got = check(ctx, server.origin());
  EXPECT_TRUE(got) << got.error().text;
  EXPECT_EQ(pauses.waits, (std::vector<std::chrono::milliseconds>{1500ms, 1500ms}));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& request : seen) {
    EXPECT_EQ(request.method, "GET");
    // The health check sends an unauthenticated GET of /health at the site's origin.
    EXPECT_EQ(request.target, "/health");
    EXPECT_FALSE(request.header("Authorization"));
  }
}

// The hook cancels during the first pause. The check then returns canceledText and makes no second
// request.
TEST_F(CloudflareClient, CancellingDuringThePauseEndsTheSiteTest) {
  server.setScript([](const recordedRequest&) { return answer(503, "starting"); });
  auto call = context::withCancel(ctx);
  recordedPauses pauses;
  pauses.during = [call] { call->cancel(); };
  auto got = siteHealthCheck(client.http, pauses.operation())(call, server.origin());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, canceledText);
  EXPECT_EQ(server.requests().size(), 1u);

  // The real pause wakes as soon as its context ends.
  auto waiting = context::withCancel(ctx);
  task canceller("cancel", [waiting](const contextPtr&) {
    std::this_thread::sleep_for(50ms);
    waiting->cancel();
  });
  auto paused = pauseFor(waiting, std::chrono::hours(1));
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().text, canceledText);
  // On a live context, a short pause completes and succeeds.
  EXPECT_TRUE(pauseFor(ctx, 1ms));
}

// self() returns the running executable's bytes, checked by size against /proc/self/exe and by the
// ELF magic. read() returns bundled files that match their source copies, and its error for a
// missing file names the path.
TEST(CloudflareClientSources, OwnExecutableAndSetupBundle) {
  auto client = newCloudflareClient(settings{});
  auto image = client.self();
  ASSERT_TRUE(image) << image.error().text;
  EXPECT_EQ(image->size(), std::filesystem::file_size("/proc/self/exe"));
  EXPECT_TRUE(image->starts_with("\x7f" "ELF"));

  auto worker = client.read("setup/worker.mjs");
  ASSERT_TRUE(worker) << worker.error().text;
  EXPECT_EQ(*worker, readWhole(std::filesystem::path(OXAE_SOURCE_DIR) / "setup/worker.mjs"));
#ifdef OXAE_SITE_FOLDER
  for (const char* name : {"index.html", "qr-decoder.js", ".well-known/assetlinks.json"}) {
    auto page = client.read(std::string("setup/public/") + name);
    ASSERT_TRUE(page) << name << ": " << page.error().text;
    EXPECT_EQ(*page, readWhole(std::filesystem::path(OXAE_SITE_FOLDER) / name)) << name;
  }
#endif
  auto missing = client.read("setup/public/missing.html");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("setup/public/missing.html"), std::string::npos);
}

}  // namespace
}  // namespace oxae
