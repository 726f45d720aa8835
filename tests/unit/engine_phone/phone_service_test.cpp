// The phone connection against a scripted ADB: what each route runs, with which input
// and limits, and what it answers.

#include "engine/phone/phone_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/qr.h"
#include "tests/unit/engine_phone/scripted_adb.h"

namespace oxae {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// phoneA and phoneB are two valid private endpoints. Tests switch between them to show what the
// service forgets when the phone changes.
constexpr const char* phoneA = "192.168.1.65:45173";
constexpr const char* phoneB = "192.168.1.70:39001";
// serverPush and helperPush are where the two jars are pushed on the phone. Each command expected
// below names its jar through CLASSPATH.
constexpr const char* serverPush = "/data/local/tmp/phone-desktop-5.0.1.jar";
constexpr const char* helperPush = "/data/local/tmp/phone-icons-v4.jar";
// This is 24 Base64 characters with the PNG prefix and no padding, and acceptableIcon accepts it.
constexpr const char* pngBase64 = "iVBORw0KGgoAAAANSUhEUgAA";
constexpr const char* qrFailed = "Pairing QR gagal. Pastikan menu pemindai QR di HP masih terbuka, lalu buat QR baru.";

// Only trailing newlines and spaces are cut. The result is the message that a successful connect
// is expected to report, as in ConnectOutcomes.
std::string trimmedCopy(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// This is Base64 in the URL alphabet without padding. For the 24 id bytes it gives 24 / 3 × 4 = 32
// characters, the length that the QR start test checks.
std::string urlSafe(const std::string& bytes) {
  std::string text = base64Encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

// Builds a request body with one string field.
orderedJson bodyWith(const char* key, const std::string& value) {
  orderedJson body = orderedJson::object();
  body[key] = value;
  return body;
}

// The exact argument vector for listing apps through the pushed server. Tests script answers for
// it and count calls that start with it.
std::vector<std::string> listAppsCommand(const std::string& serial) {
  return {"-s", serial, "shell", std::string("CLASSPATH=") + serverPush, "app_process", "/",
          "com.genymobile.scrcpy.Server", "5.0.1", "list_apps=true", "cleanup=false"};
}

// With no args, the vector works as a prefix for counting every helper run.
std::vector<std::string> iconCommand(const std::string& serial, std::vector<std::string> args) {
  std::vector<std::string> out{"-s", serial, "shell", std::string("CLASSPATH=") + helperPush, "app_process", "/",
                               "PhoneIcons"};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

class Phone : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place. The result is copied into folder before pattern goes out
    // of scope.
    char pattern[] = "/tmp/oxae-phone-XXXXXX";
    folder = ::mkdtemp(pattern);
    fs::create_directories(folder / "vendor");
    // These two files are the vendor components that the service pushes. Tests delete them to
    // reach the "missing" paths.
    std::ofstream(folder / "vendor" / "scrcpy-server-v5.0.1") << "server";
    std::ofstream(folder / "vendor" / "phone-icons-v4.jar") << "helper";
    makeService();
  }

  // A fresh service over the current script.
  void makeService() {
    // The seams replace ADB, the program folder, the open-session count, the clock and the random
    // source. The lambdas capture this, so a test can change sessions, clockNow, randomByte or
    // beforeCall after the service is built.
    phoneService::seams parts;
    auto scripted = script.runner();
    parts.adb = [this, scripted](const adbCall& call) {
      // beforeCall runs before the scripted answer is returned. Tests use it to move the clock, or
      // to reconnect, while a call is in flight.
      if (beforeCall) beforeCall(call);
      return scripted(call);
    };
    parts.programFolder = folder;
    parts.openSessions = [this] { return sessions; };
    parts.now = [this] { return clockNow; };
    // The random source writes randomByte, randomByte+1 and so on, wrapping at 256. The ids,
    // service names and passwords that follow are therefore predictable.
    parts.random = [this](void* buffer, std::size_t size) {
      auto* bytes = static_cast<unsigned char*>(buffer);
      for (std::size_t i = 0; i < size; ++i) bytes[i] = randomByte++;
      return status{};
    };
    service = std::make_unique<phoneService>(std::move(parts));
  }

  void TearDown() override {
    // Any call the script had no answer for fails the test, so each test also proves that no extra
    // ADB command ran.
    expectNoUnscriptedCalls();
    fs::remove_all(folder);
  }

  void expectNoUnscriptedCalls() {
    for (const auto& call : script.unexpected()) ADD_FAILURE() << "unscripted call: " << describe(call);
  }

  // Scripts both the connect answer and the get-state check that follows it, then asserts the
  // connection succeeded.
  void connect(const std::string& endpoint) {
    script.on({"connect", endpoint}, "connected to " + endpoint + "\n");
    script.on({"-s", endpoint, "get-state"}, "device\n");
    auto done = service->connect(bodyWith("endpoint", endpoint));
    ASSERT_TRUE(done) << done.error().text;
  }

  void loadApps(const std::string& serial, const std::string& listing, bool push = true) {
    // push is false when the server is expected to be on the phone already.
    if (push) script.on({"-s", serial, "push", (folder / "vendor/scrcpy-server-v5.0.1").string(), serverPush}, "1 file pushed\n");
    script.on(listAppsCommand(serial), listing);
    auto loaded = service->apps();
    ASSERT_TRUE(loaded) << loaded.error().text;
  }

  // Every argument of every call so far, to show a secret never reached a command line.
  bool anyArgumentHolds(const std::string& secret) {
    // Matching is by substring, so a secret inside a longer argument still counts.
    for (const auto& call : script.calls()) {
      for (const auto& arg : call.args) {
        if (arg.find(secret) != std::string::npos) return true;
      }
    }
    return false;
  }

  fs::path folder;
  scriptedAdb script;
  std::function<void(const adbCall&)> beforeCall;
  // sessions is the count returned by openSessions. A nonzero count blocks switching phones and QR
  // pairing.
  int sessions = 0;
  // Tests move clockNow forward and back to cross the pairing and battery time limits.
  phoneService::clock::time_point clockNow = phoneService::clock::time_point(1000h);
  unsigned char randomByte = 0;
  std::unique_ptr<phoneService> service;
};

TEST_F(Phone, ConnectOutcomes) {
  struct row {
    const char* what;
    result<std::string> connectAnswer;
    // An empty optional means get-state is not reached.
    std::optional<result<std::string>> stateAnswer;  // none: get-state is not reached
    // nullptr means the connection succeeds.
    const char* refusal;                             // nullptr: connected
  };
  // Each refusal after a finished connect starts with the "not ready" text followed by the trimmed
  // connect output, even when get-state failed with its own error. Only a connect timeout swaps in
  // the general timeout text. Any other connect failure passes adb's message through.
  const std::vector<row> rows = {
      {"connected", "connected to 192.168.1.65:45173\n", "device\n", nullptr},
      {"already connected", "already connected to 192.168.1.65:45173\n", "device\n", nullptr},
      {"refused", "failed to connect to '192.168.1.65:45173': Connection refused\n",
       result<std::string>(fail("error: device '192.168.1.65:45173' not found")),
       "HP belum siap. failed to connect to '192.168.1.65:45173': Connection refused"},
      {"unauthorized", "failed to authenticate to 192.168.1.65:45173\n", "unauthorized\n",
       "HP belum siap. failed to authenticate to 192.168.1.65:45173"},
      {"offline", "connected to 192.168.1.65:45173\n", "offline\n", "HP belum siap. connected to 192.168.1.65:45173"},
      {"state timed out", "connected to 192.168.1.65:45173\n", result<std::string>(fail(adbTimeoutText)),
       "HP belum siap. connected to 192.168.1.65:45173"},
      {"connect timed out", result<std::string>(fail(adbTimeoutText)), std::nullopt, "Operasi melewati batas waktu."},
      {"adb failed", result<std::string>(fail("adb: unknown command connect")), std::nullopt,
       "adb: unknown command connect"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row starts from an empty script and a fresh service, so calls and state from earlier
    // rows don't carry over.
    script = scriptedAdb();
    makeService();
    script.on({"connect", phoneA}, r.connectAnswer);
    if (r.stateAnswer) script.on({"-s", phoneA, "get-state"}, *r.stateAnswer);
    // Spaces around the endpoint are accepted here, though checkEndpoint refuses them, so connect
    // trims its input before checking it.
    auto got = service->connect(bodyWith("endpoint", std::string(" ") + phoneA + " "));
    if (r.refusal) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, r.refusal);
      // A refused connection leaves no serial behind.
      EXPECT_EQ(service->serial(), "");
    } else {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(writeJSON(*got), writeJSON(orderedJson{{"serial", phoneA}, {"message", trimmedCopy(*r.connectAnswer)}}));
      EXPECT_EQ(service->serial(), phoneA);
    }
    auto calls = script.calls();
    ASSERT_GE(calls.size(), 1u);
    // connect has a 12 s limit and get-state has 8 s.
    EXPECT_EQ(calls[0].limit, ms(12000));
    if (calls.size() > 1) {
      EXPECT_EQ(calls[1].limit, ms(8000));
    }
    expectNoUnscriptedCalls();
  }
}

TEST_F(Phone, ConnectRefusesABadEndpointBeforeAdb) {
  // Public, loopback, port-0 and host-name endpoints are refused before any ADB call.
  for (const char* bad : {"8.8.8.8:5555", "127.0.0.1:5555", "192.168.1.65:0", "phone.local:5555"}) {
    EXPECT_FALSE(service->connect(bodyWith("endpoint", bad))) << bad;
  }
  // A non-string endpoint gets the same form text as a malformed one.
  auto notText = service->connect(orderedJson{{"endpoint", 5555}});
  ASSERT_FALSE(notText);
  EXPECT_EQ(notText.error().text, "Masukkan IPv4:port dari halaman Debugging nirkabel, misalnya 192.168.1.65:45173.");
  EXPECT_TRUE(script.calls().empty());
}

TEST_F(Phone, OpenSessionsKeepThePhoneButAllowReconnectingIt) {
  connect(phoneA);
  loadApps(phoneA, " - Maps   com.google.maps\n");
  // One open session is enough to block switching to another phone.
  sessions = 1;
  auto other = service->connect(bodyWith("endpoint", phoneB));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text,
            "Tutup sesi lama sebelum mengganti alamat HP. Alamat yang sama dapat dihubungkan ulang.");
  // The refusal comes before ADB, so phoneB was never contacted.
  EXPECT_TRUE(script.callsStartingWith({"connect", phoneB}).empty());

  // The same phone again: allowed; the app list stays, the server is pushed again.
  connect(phoneA);
  EXPECT_EQ(service->appLabel("com.google.maps"), "Maps");
  loadApps(phoneA, " - Maps   com.google.maps\n", true);
  EXPECT_EQ(script.callsStartingWith({"-s", phoneA, "push"}).size(), 2u);
}

TEST_F(Phone, AnotherPhoneForgetsTheAppList) {
  connect(phoneA);
  loadApps(phoneA, " - Maps   com.google.maps\n");
  EXPECT_EQ(service->appLabel("com.google.maps"), "Maps");
  connect(phoneB);
  // Connecting a different phone drops the app list, so its labels are no longer known.
  EXPECT_EQ(service->appLabel("com.google.maps"), std::nullopt);
  EXPECT_EQ(service->serial(), phoneB);
}

TEST_F(Phone, PairByCodeSendsTheCodeOnlyOnStandardInput) {
  // Exactly six ASCII digits are required. Five, seven, a letter, empty, and six Arabic-Indic
  // digits are all refused with no ADB call.
  for (const char* bad : {"12345", "1234567", "12345a", "", "١٢٣٤٥٦"}) {
    auto refused = service->pair(orderedJson{{"endpoint", phoneA}, {"code", bad}});
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().text, "Kode penyandingan harus 6 digit.");
  }
  EXPECT_TRUE(script.calls().empty()) << "ADB ran for a refused code";

  // The scripted command is only "pair" and the endpoint, so the code has to reach adb another
  // way.
  script.on({"pair", "192.168.1.65:41234"}, "Enter pairing code: Successfully paired to 192.168.1.65:41234 [guid=adb-X]\n");
  auto paired = service->pair(orderedJson{{"endpoint", "192.168.1.65:41234"}, {"code", "482913"}});
  ASSERT_TRUE(paired) << paired.error().text;
  EXPECT_EQ(writeJSON(*paired), R"({"paired":true})");
  auto calls = script.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The code is written to standard input with a newline, and pair has a 20 s limit.
  EXPECT_EQ(calls[0].input, "482913\n");
  EXPECT_EQ(calls[0].limit, ms(20000));
  EXPECT_FALSE(anyArgumentHolds("482913"));

  const char* failed = "Penyandingan gagal. Periksa kode dan IP:Port penyandingan.";
  script.on({"pair", "192.168.1.65:41234"}, "Enter pairing code: Failed: Wrong password or connection was dropped.\n");
  auto wrong = service->pair(orderedJson{{"endpoint", "192.168.1.65:41234"}, {"code", "000000"}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text, failed);
  // A wrong code and a timeout both end in the same pairing failure text.
  script.on({"pair", "192.168.1.65:41234"}, result<std::string>(fail(adbTimeoutText)));
  auto late = service->pair(orderedJson{{"endpoint", "192.168.1.65:41234"}, {"code", "000000"}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, failed);
}

// The QR pairing with the deterministic random source: the first record takes bytes
// 0-23 (id), 24-31 (service) and 32-43 (password).
class QrPairing : public Phone {
 protected:
  // The name is "studio-" plus the hex of random bytes 24 to 31 (0x18 to 0x1f). The password is
  // the hex of bytes 32 to 43 (0x20 to 0x2b). Both come from the counting random source.
  static constexpr const char* qrService = "studio-18191a1b1c1d1e1f";
  static constexpr const char* password = "202122232425262728292a2b";

  std::string start() {
    auto started = service->pairingStart();
    EXPECT_TRUE(started) << started.error().text;
    // On failure, the EXPECT above records the error and an empty id is returned.
    return started ? (*started)["id"].get<std::string>() : std::string();
  }
  std::string status(const std::string& id) {
    auto got = service->pairingStatus(bodyWith("id", id));
    EXPECT_TRUE(got) << got.error().text;
    return got ? writeJSON(*got) : std::string();
  }
  std::string listing(const std::vector<std::string>& lines) {
    // Adds the header line that mdns services prints before its entries.
    std::string out = "List of discovered mdns services\n";
    for (const auto& line : lines) out += line + "\n";
    return out;
  }
};

TEST_F(QrPairing, StartShowsTheWirelessDebuggingCode) {
  // Two open sessions block starting a QR pairing.
  sessions = 2;
  auto refused = service->pairingStart();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Tutup sesi aplikasi sebelum menyandingkan HP baru.");
  sessions = 0;

  auto started = service->pairingStart();
  ASSERT_TRUE(started) << started.error().text;
  const std::string id = (*started)["id"];
  // The id is the URL-safe Base64 of random bytes 0 to 23, which comes to 32 characters.
  EXPECT_EQ(id, urlSafe(std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17", 24)));
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ((*started)["expiresIn"], 120);
  // The QR holds the ADB Wi-Fi string with the derived service name and password. The test expects
  // exactly that string rendered as an SVG data URL, built at start with no ADB call.
  auto matrix = qrEncode(std::string("WIFI:T:ADB;S:") + qrService + ";P:" + password + ";;");
  ASSERT_TRUE(matrix);
  EXPECT_EQ((*started)["qr"], svgDataURL(qrSVG(*matrix)));
  EXPECT_TRUE(script.calls().empty());
}

TEST_F(QrPairing, WaitsThenPairsWithThePasswordOnStandardInput) {
  const std::string id = start();
  // A pairing service with another name leaves the record waiting.
  script.on({"mdns", "services"}, listing({"adb-other\t_adb-tls-pairing._tcp.\t192.168.1.80:41000"}));
  EXPECT_EQ(status(id), R"({"state":"waiting"})");

  // The two identical lines for the QR service count as one, so they are not ambiguous. The
  // connect endpoint is the only connect service on the same host, 192.168.1.65. The one on .80 is
  // ignored.
  script.on({"mdns", "services"},
            listing({std::string(qrService) + "\t_adb-tls-pairing._tcp.\t192.168.1.65:41234",
                     std::string(qrService) + "\t_adb-tls-pairing._tcp.\t192.168.1.65:41234",
                     "adb-R58M-x1\t_adb-tls-connect._tcp.\t192.168.1.65:37001",
                     "adb-other-y\t_adb-tls-connect._tcp.\t192.168.1.80:37001"}));
  script.on({"pair", "192.168.1.65:41234"}, "Successfully paired to 192.168.1.65:41234 [guid=adb-R58M-x1]\n");
  EXPECT_EQ(status(id), R"({"state":"paired","host":"192.168.1.65","endpoint":"192.168.1.65:37001"})");
  auto pairCalls = script.callsStartingWith({"pair"});
  ASSERT_EQ(pairCalls.size(), 1u);
  // The password goes only to standard input. pair has a 15 s limit and mdns has 5 s.
  EXPECT_EQ(pairCalls[0].input, std::string(password) + "\n");
  EXPECT_EQ(pairCalls[0].limit, ms(15000));
  EXPECT_EQ(script.callsStartingWith({"mdns"})[0].limit, ms(5000));
  EXPECT_FALSE(anyArgumentHolds(password));

  // Used once: the record is gone.
  EXPECT_EQ(status(id), R"({"state":"expired"})");
}

TEST_F(QrPairing, PairedWithoutOneConnectEndpoint) {
  const std::string id = start();
  // These service types have no trailing dot and are still matched. Two connect services on the
  // host leave the endpoint null instead of guessing.
  script.on({"mdns", "services"},
            listing({std::string(qrService) + "\t_adb-tls-pairing._tcp\t192.168.1.65:41234",
                     "adb-a\t_adb-tls-connect._tcp\t192.168.1.65:37001", "adb-b\t_adb-tls-connect._tcp\t192.168.1.65:37002"}));
  script.on({"pair", "192.168.1.65:41234"}, "Successfully paired to 192.168.1.65:41234\n");
  EXPECT_EQ(status(id), R"({"state":"paired","host":"192.168.1.65","endpoint":null})");
}

TEST_F(QrPairing, AnAmbiguousServiceFailsWithoutPairing) {
  const std::string id = start();
  // One service name at two different endpoints is ambiguous. The record fails, no pairing is
  // tried, and the record is dropped.
  script.on({"mdns", "services"}, listing({std::string(qrService) + "\t_adb-tls-pairing._tcp.\t192.168.1.65:41234",
                                           std::string(qrService) + "\t_adb-tls-pairing._tcp.\t192.168.1.66:41234"}));
  EXPECT_EQ(status(id), R"({"state":"failed","message":"Layanan QR ambigu. Buat QR baru dan coba lagi."})");
  EXPECT_TRUE(script.callsStartingWith({"pair"}).empty());
  EXPECT_EQ(status(id), R"({"state":"expired"})");
}

TEST_F(QrPairing, FailuresDropTheRecord) {
  struct row {
    const char* what;
    result<std::string> mdns;
    std::optional<result<std::string>> pair;
  };
  // The rows cover a failed listing, a wrong password, output where "paired" appears only inside
  // "Unsuccessfully", and a pair timeout. Each gives the same QR failure text and drops the
  // record.
  const std::vector<row> rows = {
      {"no mdns", result<std::string>(fail("adb: unknown command mdns")), std::nullopt},
      {"wrong answer", listing({std::string(qrService) + "\t_adb-tls-pairing._tcp.\t192.168.1.65:41234"}),
       "Failed: Wrong password or connection was dropped.\n"},
      {"not as a word", listing({std::string(qrService) + "\t_adb-tls-pairing._tcp.\t192.168.1.65:41234"}),
       "Unsuccessfully paired\n"},
      {"pair timed out", listing({std::string(qrService) + "\t_adb-tls-pairing._tcp.\t192.168.1.65:41234"}),
       result<std::string>(fail(adbTimeoutText))},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Resetting randomByte before the new service regenerates the qrService name that the rows
    // script against.
    randomByte = 0;  // the same service name each time
    makeService();
    const std::string id = start();
    script.on({"mdns", "services"}, r.mdns);
    if (r.pair) script.on({"pair", "192.168.1.65:41234"}, *r.pair);
    EXPECT_EQ(status(id), writeJSON(orderedJson{{"state", "failed"}, {"message", qrFailed}}));
    EXPECT_EQ(status(id), R"({"state":"expired"})");
  }
}

TEST_F(QrPairing, ExpiresAfter120Seconds) {
  const std::string id = start();
  // At 119 s the record is still waiting. At exactly 120 s it is expired without ADB being asked.
  clockNow += 119s;
  script.on({"mdns", "services"}, listing({}));
  EXPECT_EQ(status(id), R"({"state":"waiting"})");
  clockNow += 1s;
  EXPECT_EQ(status(id), R"({"state":"expired"})");
  EXPECT_EQ(script.callsStartingWith({"mdns"}).size(), 1u) << "ADB ran for an expired record";
  // Turning the clock back doesn't bring the record back, because it was deleted when it was found
  // expired.
  clockNow -= 60s;
  EXPECT_EQ(status(id), R"({"state":"expired"})") << "the expired record was forgotten";
}

TEST_F(QrPairing, ExpiryDuringTheListingStopsBeforePairing) {
  const std::string id = start();
  // The clock jumps 121 s during the mdns call, so the expiry check after the listing stops the
  // pairing.
  beforeCall = [this](const adbCall& call) {
    if (call.args[0] == "mdns") clockNow += 121s;
  };
  script.on({"mdns", "services"}, listing({std::string(qrService) + "\t_adb-tls-pairing._tcp.\t192.168.1.65:41234"}));
  EXPECT_EQ(status(id), R"({"state":"expired"})");
  EXPECT_TRUE(script.callsStartingWith({"pair"}).empty());
}

TEST_F(QrPairing, CleanupDropsOnlyAnExpiredRecord) {
  const std::string id = start();
  // Cleanup right after start keeps the live record. Cleanup 121 s later removes it, and turning
  // the clock back shows it is gone.
  service->dropExpiredPairing();
  script.on({"mdns", "services"}, listing({}), true);
  EXPECT_EQ(status(id), R"({"state":"waiting"})");
  clockNow += 121s;
  service->dropExpiredPairing();
  clockNow -= 121s;
  EXPECT_EQ(status(id), R"({"state":"expired"})") << "the record was still there";
}

TEST_F(QrPairing, CancelAndReplace) {
  std::string first = start();
  script.on({"mdns", "services"}, listing({}), true);
  // Cancelling an unknown id still answers cancelled but leaves the current record alone.
  auto other = service->pairingCancel(bodyWith("id", std::string(32, 'A')));
  ASSERT_TRUE(other);
  EXPECT_EQ(writeJSON(*other), R"({"state":"cancelled"})");
  EXPECT_EQ(status(first), R"({"state":"waiting"})") << "another id cancels nothing";

  // Counting random bytes give the second start a different id. Only the newest record is kept.
  const std::string second = start();
  EXPECT_NE(first, second);
  EXPECT_EQ(status(first), R"({"state":"expired"})") << "a new QR replaces the old";
  EXPECT_EQ(status(second), R"({"state":"waiting"})");

  auto cancelled = service->pairingCancel(bodyWith("id", second));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(writeJSON(*cancelled), R"({"state":"cancelled"})");
  EXPECT_EQ(status(second), R"({"state":"expired"})");
  // A body with no id is also answered with success.
  EXPECT_TRUE(service->pairingCancel(orderedJson::object()));
}

TEST_F(QrPairing, IdLengthIsChecked) {
  // Ids of 16 to 80 characters are looked up, and an unknown one reads as expired. 15, 81 and
  // empty are refused as invalid.
  for (std::string id : {std::string(15, 'a'), std::string(81, 'a'), std::string()}) {
    auto got = service->pairingStatus(bodyWith("id", id));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "Sesi pairing QR tidak valid.");
  }
  EXPECT_EQ(status(std::string(16, 'a')), R"({"state":"expired"})");
  EXPECT_EQ(status(std::string(80, 'a')), R"({"state":"expired"})");
}

TEST_F(Phone, DevicesAndNearby) {
  // Only lines in state "device" count. IPv4 serials are used as they are. mdns-style serials are
  // resolved through the service names. USB serials, unresolvable names and offline lines are
  // dropped.
  script.on({"devices", "-l"},
            "List of devices attached\n"
            "192.168.1.70:39001     device product:p model:Pixel_8_Pro device:husky transport_id:4\n"
            "adb-R58M-x1._adb-tls-connect._tcp device product:a model:SM_A525F device:a52q transport_id:5\n"
            "adb-Q1-y2              device transport_id:6\n"
            "192.168.1.65:45173     device product:a model:Duplicate device:a52q transport_id:7\n"
            "192.168.1.90:5555      offline transport_id:8\n"
            "R58M123456             device usb:1-1 product:a model:USB_Phone transport_id:9\n"
            "adb-unknown            device transport_id:10\n"
            "10.0.0.5:5555          device model:" + std::string(100, 'M') + "\n\n");
  // The nearby entries come from connect services that are not already listed devices. The
  // repeated adb-near line counts once, and pairing services are left out.
  script.on({"mdns", "services"},
            "List of discovered mdns services\n"
            "adb-R58M-x1\t_adb-tls-connect._tcp.\t192.168.1.65:45173\n"
            "adb-Q1-y2\t_adb-tls-connect._tcp.\t192.168.1.66:37000\n"
            "adb-near\t_adb-tls-connect._tcp.\t192.168.1.99:40000\n"
            "adb-near\t_adb-tls-connect._tcp.\t192.168.1.99:40000\n"
            "studio-x\t_adb-tls-pairing._tcp.\t192.168.1.98:41000\n");
  auto got = service->devices();
  ASSERT_TRUE(got) << got.error().text;
  auto device = [](const std::string& endpoint, const std::string& label) {
    return orderedJson{{"endpoint", endpoint}, {"label", label}};
  };
  orderedJson want = orderedJson::object();
  // Entries are sorted by endpoint text, so "10." comes before "192.". Underscores in models
  // become spaces. A missing model shows "HP Android". A 100-character model is cut to 80. 45173
  // appears once, with SM A525F rather than Duplicate.
  want["devices"] = orderedJson::array({device("10.0.0.5:5555", std::string(80, 'M')),
                                        device("192.168.1.65:45173", "SM A525F"),
                                        device("192.168.1.66:37000", "HP Android"),
                                        device("192.168.1.70:39001", "Pixel 8 Pro")});
  want["nearby"] =
      orderedJson::array({orderedJson{{"endpoint", "192.168.1.99:40000"}, {"label", "Android"}, {"online", false}}});
  EXPECT_EQ(writeJSON(*got), writeJSON(want));
  // devices -l has a 10 s limit and the mdns listing has 5 s.
  EXPECT_EQ(script.calls()[0].limit, ms(10000));
  EXPECT_EQ(script.calls()[1].limit, ms(5000));
}

TEST_F(Phone, DevicesWithoutMdns) {
  script.on({"devices", "-l"}, "List of devices attached\n192.168.1.70:39001 device model:X\nadb-R58M-x1 device\n\n");
  // A failed mdns listing is not fatal. The unresolvable adb-R58M-x1 serial is dropped and nearby
  // is empty.
  script.on({"mdns", "services"}, result<std::string>(fail("adb: unknown command mdns")));
  auto got = service->devices();
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(writeJSON(*got), R"({"devices":[{"endpoint":"192.168.1.70:39001","label":"X"}],"nearby":[]})");

  // A failed device list returns adb's error text.
  script.on({"devices", "-l"}, result<std::string>(fail("cannot connect to daemon")));
  auto down = service->devices();
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text, "cannot connect to daemon");
}

TEST_F(Phone, AppListIsReadThroughTheServer) {
  // Without a connected phone, apps is refused.
  auto none = service->apps();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "Hubungkan HP dahulu.");

  connect(phoneA);
  loadApps(phoneA,
           "[server] INFO: List of apps:\n * Settings                       com.android.settings\n"
           " - maps                           com.google.maps\n");
  auto listCalls = script.callsStartingWith(listAppsCommand(phoneA));
  ASSERT_EQ(listCalls.size(), 1u);
  // Listing apps has a 50 s limit and pushing the server has 40 s.
  EXPECT_EQ(listCalls[0].limit, ms(50000));
  EXPECT_EQ(script.callsStartingWith({"-s", phoneA, "push"})[0].limit, ms(40000));

  // Pushed once per phone: the second list runs the server only.
  script.on(listAppsCommand(phoneA), " - Maps   com.google.maps\n - Camera   com.android.camera2\n");
  auto again = service->apps();
  ASSERT_TRUE(again) << again.error().text;
  // The second listing replaces the first, sorted by label. Settings is absent from it, so its
  // label is no longer known.
  EXPECT_EQ(writeJSON(*again),
            R"({"apps":[{"label":"Camera","package":"com.android.camera2"},{"label":"Maps","package":"com.google.maps"}]})");
  EXPECT_EQ(script.callsStartingWith({"-s", phoneA, "push"}).size(), 1u);
  EXPECT_EQ(service->appLabel("com.android.settings"), std::nullopt);
  EXPECT_EQ(service->appLabel("com.android.camera2"), "Camera");
}

TEST_F(Phone, AnUnreadableAppListShowsTheOutputTail) {
  connect(phoneA);
  // The ERROR line carries 1200 characters after its prefix.
  const std::string noise = "[server] ERROR: " + std::string(1200, 'x') + "\n";
  script.on({"-s", phoneA, "push", (folder / "vendor/scrcpy-server-v5.0.1").string(), serverPush}, "");
  script.on(listAppsCommand(phoneA), noise);
  auto got = service->apps();
  ASSERT_FALSE(got);
  // The error shows only the last 1000 characters of output, with the trailing newline dropped:
  // here 1000 x's.
  EXPECT_EQ(got.error().text, "Daftar aplikasi belum dapat dibaca. " + std::string(1000, 'x'));

  // A new phone needs a new push, so removing the server file shows the missing-component text
  // with its relative path.
  fs::remove(folder / "vendor" / "scrcpy-server-v5.0.1");
  connect(phoneB);
  auto missing = service->apps();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "Komponen vendor/scrcpy-server-v5.0.1 tidak ditemukan. Ekstrak seluruh paket ZIP.");
}

class Icons : public Phone {
 protected:
  // Every icon test starts with phoneA connected and 30 apps listed, com.app.n0 to n29.
  void SetUp() override {
    Phone::SetUp();
    connect(phoneA);
    std::string listing;
    for (int i = 0; i < 30; ++i) listing += " - App " + std::to_string(i) + "   com.app.n" + std::to_string(i) + "\n";
    loadApps(phoneA, listing);
  }
  orderedJson request(const std::vector<std::string>& packages) {
    orderedJson body = orderedJson::object();
    body["packages"] = packages;
    return body;
  }
  void helperPushed() {
    script.on({"-s", phoneA, "push", (folder / "vendor/phone-icons-v4.jar").string(), helperPush}, "1 file pushed\n");
  }
  std::string url(const char* base64 = pngBase64) { return std::string("data:image/png;base64,") + base64; }
};

// The whole request is checked before ADB. More than 24 packages is refused. Unlisted or malformed
// packages, a non-array, non-string items and a missing key all get the one "foreign package"
// text.
TEST_F(Icons, RequestsAreCheckedAsAWholeBeforeAdb) {
  const auto before = script.calls().size();
  std::vector<std::string> many;
  for (int i = 0; i < 25; ++i) many.push_back("com.app.n" + std::to_string(i));
  auto tooMany = service->icons(request(many));
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().text, "Maksimal 24 ikon per permintaan.");

  const char* foreign = "Paket ikon harus berasal dari daftar aplikasi HP terhubung.";
  for (const auto& body : {request({"com.app.n1", "com.not.listed"}), request({"com.app.n1", "bad name"}),
                           orderedJson{{"packages", "com.app.n1"}}, orderedJson{{"packages", {1, 2}}},
                           orderedJson::object()}) {
    auto refused = service->icons(body);
    ASSERT_FALSE(refused) << writeJSON(body);
    EXPECT_EQ(refused.error().text, foreign);
  }
  EXPECT_EQ(script.calls().size(), before);

  // Another phone: the list no longer counts.
  connect(phoneB);
  auto stale = service->icons(request({"com.app.n1"}));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text, foreign);
}

TEST_F(Icons, HelperLinesAreCheckedAndCached) {
  helperPushed();
  // The repeated n1 in the request is sent once, so the helper gets four packages.
  script.on(iconCommand(phoneA, {"com.app.n1", "com.app.n2", "com.app.n3", "com.app.n4"}),
            std::string("PHONE_ICON\tcom.app.n1\t") + pngBase64 + "\n" +
                "PHONE_ICON\tcom.app.n2\tnot*base64\n"
                "PHONE_ICON\tcom.app.n3\tR0lGODlhLW5vdC1wbmc=\n"
                "PHONE_ICON\tcom.app.n9\t" + pngBase64 + "\n" +
                "PHONE_ICON_ERROR\tcom.app.n4\t" + std::string(150, 'e') + "\n" +
                "PHONE_ICON_ERROR\tcontext\tno package manager\n");
  // The three still missing go to the APK fallback; its path lookups fail here.
  for (const char* package : {"com.app.n2", "com.app.n3", "com.app.n4"}) {
    script.on({"-s", phoneA, "shell", "pm", "path", package}, "");
  }
  auto got = service->icons(request({"com.app.n1", "com.app.n2", "com.app.n3", "com.app.n4", "com.app.n1"}));
  ASSERT_TRUE(got) << got.error().text;
  // Only n1 is kept. n2 is not Base64, n3 is a GIF, and n9 was never asked for.
  EXPECT_EQ(writeJSON(*got), writeJSON(orderedJson{{"icons", {{"com.app.n1", url()}}}}));
  auto helperRuns = script.callsStartingWith(iconCommand(phoneA, {}));
  ASSERT_EQ(helperRuns.size(), 1u);
  // The helper run has a 12 s limit and its push has 10 s.
  EXPECT_EQ(helperRuns[0].limit, ms(12000));
  EXPECT_EQ(script.callsStartingWith({"-s", phoneA, "push", (folder / "vendor/phone-icons-v4.jar").string()})[0].limit,
            ms(10000));

  auto diagnostics = service->iconDiagnostics();
  EXPECT_EQ(diagnostics["reader"], "package-resources-v4");
  EXPECT_EQ(diagnostics["cached"], 1);
  // Helper error texts are cut from 150 to 100 characters. Errors not tied to a package, such as
  // context, are kept. The unrequested n9 leaves no error.
  EXPECT_EQ(diagnostics["errors"]["com.app.n4"], std::string(100, 'e'));
  EXPECT_EQ(diagnostics["errors"]["context"], "no package manager");
  EXPECT_TRUE(diagnostics["errors"].contains("com.app.n2"));
  EXPECT_TRUE(diagnostics["errors"].contains("com.app.n3"));
  EXPECT_FALSE(diagnostics["errors"].contains("com.app.n9"));

  // Cached: answered without ADB.
  const auto before = script.calls().size();
  // An icon already read is answered from the cache without ADB.
  auto cached = service->icons(request({"com.app.n1"}));
  ASSERT_TRUE(cached);
  EXPECT_EQ(writeJSON(*cached), writeJSON(orderedJson{{"icons", {{"com.app.n1", url()}}}}));
  EXPECT_EQ(script.calls().size(), before);
}

TEST_F(Icons, ApkFallbackReadsFilteredPathsInBatchesOfSix) {
  helperPushed();
  std::vector<std::string> wanted;
  for (int i = 0; i < 8; ++i) wanted.push_back("com.app.n" + std::to_string(i));
  // The helper fails for the whole request, so every package goes to the APK fallback.
  script.on(iconCommand(phoneA, wanted), result<std::string>(fail("java.lang.NoSuchMethodError")));
  std::vector<std::string> firstBatch, secondBatch;
  std::string firstOutput, secondOutput;
  for (int i = 0; i < 8; ++i) {
    const std::string package = wanted[static_cast<std::size_t>(i)];
    const std::string folderOnPhone = "/data/app/~~R4nd0m==/" + package + "-Xy==";
    // Each pm path answer includes a split, the base, a path outside the app folders, and a ".."
    // path. Only the base and then the split are passed on.
    script.on({"-s", phoneA, "shell", "pm", "path", package},
              "package:" + folderOnPhone + "/split_config.xxhdpi.apk\n" + "package:" + folderOnPhone +
                  "/base.apk\npackage:/data/local/tmp/evil.apk\npackage:" + folderOnPhone + "/../../x.apk\n");
    // Packages 0 to 5 form the first batch and 6 and 7 form the second, each as "--apk", package
    // and paths.
    auto& batch = i < 6 ? firstBatch : secondBatch;
    batch.insert(batch.end(), {"--apk", package, folderOnPhone + "/base.apk", folderOnPhone + "/split_config.xxhdpi.apk"});
    (i < 6 ? firstOutput : secondOutput) += "PHONE_ICON\t" + package + "\t" + pngBase64 + "\n";
  }
  script.on(iconCommand(phoneA, firstBatch), firstOutput);
  script.on(iconCommand(phoneA, secondBatch), secondOutput);

  auto got = service->icons(request(wanted));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ((*got)["icons"].size(), 8u);
  // Each path lookup has a 3 s limit, and a batch run has 6 s.
  for (const auto& call : script.callsStartingWith({"-s", phoneA, "shell", "pm", "path"})) EXPECT_EQ(call.limit, ms(3000));
  EXPECT_EQ(script.callsStartingWith(iconCommand(phoneA, firstBatch))[0].limit, ms(6000));
  auto diagnostics = service->iconDiagnostics();
  EXPECT_EQ(diagnostics["apkFallbacks"], 8);
  EXPECT_EQ(diagnostics["cached"], 8);
  // The helper's failure is recorded under "helper" with an "error: " prefix.
  EXPECT_EQ(diagnostics["errors"]["helper"], "error: java.lang.NoSuchMethodError");
}

TEST_F(Icons, AMissingHelperLeavesIconsOut) {
  fs::remove(folder / "vendor" / "phone-icons-v4.jar");
  auto got = service->icons(request({"com.app.n1"}));
  ASSERT_TRUE(got) << got.error().text;
  // A missing helper jar still gives a successful, empty answer. TearDown's check means no ADB
  // call was made for it.
  EXPECT_EQ(writeJSON(*got), R"({"icons":{}})");
  EXPECT_TRUE(service->iconDiagnostics()["errors"].contains("helper"));
}

TEST_F(Phone, BatteryIsSampledEvery25Seconds) {
  auto none = service->battery();
  ASSERT_TRUE(none);
  // Without a phone, battery answers an empty serial and a null level instead of failing.
  EXPECT_EQ(writeJSON(*none), R"({"serial":"","level":null,"charging":false})");

  connect(phoneA);
  const std::vector<std::string> dumpsys = {"-s", phoneA, "shell", "dumpsys", "battery"};
  // Status 2 counts as charging. dumpsys has a 3 s limit.
  script.on(dumpsys, "  status: 2\n  level: 80\n  scale: 100\n");
  auto first = service->battery();
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(writeJSON(*first), R"({"serial":"192.168.1.65:45173","level":80,"charging":true})");
  EXPECT_EQ(script.callsStartingWith(dumpsys)[0].limit, ms(3000));

  // At 24 s the cached reading is returned. At 25 s dumpsys runs again.
  clockNow += 24s;
  auto cached = service->battery();
  ASSERT_TRUE(cached);
  EXPECT_EQ(writeJSON(*cached), writeJSON(*first));
  EXPECT_EQ(script.callsStartingWith(dumpsys).size(), 1u);

  clockNow += 1s;
  // Scale 0 gives a null level, and status 3 is not charging.
  script.on(dumpsys, "  status: 3\n  level: 79\n  scale: 0\n");
  auto fresh = service->battery();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(writeJSON(*fresh), R"({"serial":"192.168.1.65:45173","level":null,"charging":false})");
}

TEST_F(Phone, BatteryOfAPhoneReplacedMeanwhile) {
  connect(phoneA);
  script.on({"-s", phoneA, "shell", "dumpsys", "battery"}, "  status: 2\n  level: 80\n  scale: 100\n");
  script.on({"connect", phoneB}, "connected\n");
  script.on({"-s", phoneB, "get-state"}, "device\n");
  // beforeCall is cleared first, so the connect made inside it doesn't run this hook again.
  beforeCall = [this](const adbCall& call) {
    if (call.args.size() > 3 && call.args[3] == "dumpsys") {
      beforeCall = nullptr;
      ASSERT_TRUE(service->connect(bodyWith("endpoint", phoneB)));
    }
  };
  auto got = service->battery();
  ASSERT_TRUE(got) << got.error().text;
  // The phone changed during dumpsys, so phoneA's reading is thrown away. The answer names phoneB
  // with no level.
  EXPECT_EQ(writeJSON(*got), R"({"serial":"192.168.1.70:39001","level":null,"charging":false})");

  // Nothing of the old phone was kept: the new one is asked.
  script.on({"-s", phoneB, "shell", "dumpsys", "battery"}, "  status: 1\n  level: 50\n  scale: 100\n");
  // Nothing was cached for phoneB, so the next call runs its own dumpsys.
  auto next = service->battery();
  ASSERT_TRUE(next);
  EXPECT_EQ(writeJSON(*next), R"({"serial":"192.168.1.70:39001","level":50,"charging":false})");
}

TEST_F(Phone, OnlineAsksTheConnectedPhone) {
  // With no phone connected, online is false without any ADB call.
  EXPECT_FALSE(service->online());
  connect(phoneA);
  script.on({"-s", phoneA, "get-state"}, "device\n");
  EXPECT_TRUE(service->online());
  script.on({"-s", phoneA, "get-state"}, result<std::string>(fail("error: device offline")));
  // A failing get-state means offline, and the check has a 3 s limit.
  EXPECT_FALSE(service->online());
  EXPECT_EQ(script.calls().back().limit, ms(3000));
}

}  // namespace
}  // namespace oxae
