// The phone connection with ADB as a separate program: the service runs the built fake adb
// (one process per command, as with Google's client) over a simulated phone, and the
// fake's logs show what reached ADB, with which arguments and which standard input.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/qr.h"
#include "base/thread_safety.h"
#include "engine/phone/adb.h"
#include "engine/phone/phone_service.h"
#include "tests/support/fake_adb_phone.h"

namespace oxae {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// The address the fake phone answers on, and the serial the service is expected to adopt after
// connecting.
constexpr const char* phoneA = "192.168.1.65:45173";
constexpr const char* pairingPort = "192.168.1.65:37001";
// The service name under which the fake advertises the connect service and records pairings;
// DevicesAndNearbyPhones also connects under it.
constexpr const char* guid = "adb-R58M123ABCD-AbCdEf";
// Remote paths the pushes and the helper's CLASSPATH are compared against.
constexpr const char* serverRemote = "/data/local/tmp/phone-desktop-5.0.1.jar";
constexpr const char* helperRemote = "/data/local/tmp/phone-icons-v4.jar";
// mDNS types handed to phone->mdns: the pairing type is what QR pairing searches, the connect type
// what the connect endpoint and the nearby list come from.
constexpr const char* pairingType = "_adb-tls-pairing._tcp";
constexpr const char* connectType = "_adb-tls-connect._tcp";
constexpr const char* qrFailed = "Pairing QR gagal. Pastikan menu pemindai QR di HP masih terbuka, lalu buat QR baru.";

// Builds a request body holding one string field.
orderedJson bodyWith(const char* key, const std::string& value) {
  orderedJson body = orderedJson::object();
  body[key] = value;
  return body;
}

// An empty prefix matches every call, so logged() with no argument returns the whole log.
bool startsWith(const std::vector<std::string>& args, const std::vector<std::string>& prefix) {
  return args.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), args.begin());
}

// What the service asked of its runner, kept apart from what the fake logged: the limits
// the service chose never reach the fake.
struct askedCalls {
  // Mutable so the const askedOf can lock it.
  mutable mutex mu;
  // Each call as the service built it, before the runner's cap, so the recorded limit is the one
  // the service chose.
  std::vector<adbCall> calls GUARDED_BY(mu);
};

class PhoneFakeAdb : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/oxae-phone-program-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    programFolder = pattern;
    // The files the service pushes to the phone; the push checks compare the local path and the
    // SHA-256 of these contents.
    fs::create_directories(programFolder / "vendor");
    std::ofstream(programFolder / "vendor" / "scrcpy-server-v5.0.1") << "scrcpy server stand-in";
    std::ofstream(programFolder / "vendor" / "phone-icons-v4.jar") << "icon helper stand-in";
    ::unsetenv("ANDROID_SERIAL");
    // Runs after the folder is made, since the new service is given programFolder.
    freshPhone();
  }

  void TearDown() override {
    service.reset();
    std::error_code ignored;
    fs::remove_all(programFolder, ignored);
  }

  // A new simulated phone (nothing paired, connected or logged) and a new service over it.
  void freshPhone() {
    // The old service is dropped before the phone it ran over is replaced.
    service.reset();
    phone = std::make_unique<fakeAdbPhone>();
    // The runner's child inherits this process's environment.
    ::setenv("FAKE_ADB_STATE", phone->folder().c_str(), 1);
    // A fresh record, so askedOf sees only the new service's calls.
    asked = std::make_shared<askedCalls>();
    // Restarting at 0 makes the first QR record's service name and password the known constants of
    // PhoneFakeAdbQr.
    randomByte = 0;
    phoneService::seams parts;
    // Records the call under the lock, then runs a copy whose limit is shrunk to the cap; the cap
    // is captured by value here, so a test must set limitCap before calling freshPhone.
    parts.adb = [runner = makeAdbRunner(FAKE_ADB_BINARY), calls = asked, cap = limitCap](const adbCall& call) {
      {
        mutexLock lock(calls->mu);
        calls->calls.push_back(call);
      }
      adbCall run = call;
      if (cap) run.limit = std::min(run.limit, *cap);
      return runner(run);
    };
    parts.programFolder = programFolder;
    // Reads clockNow through this on every call, so a test moves the service's time by assigning
    // clockNow.
    parts.now = [this] { return clockNow; };
    parts.random = [this](void* buffer, std::size_t size) {
      auto* bytes = static_cast<unsigned char*>(buffer);
      // Hands out 0, 1, 2, … continuing across calls; the unsigned char wraps to 0 after 255.
      for (std::size_t i = 0; i < size; ++i) bytes[i] = randomByte++;
      return status{};
    };
    service = std::make_unique<phoneService>(std::move(parts));
  }

  std::vector<adbCall> askedOf(const std::vector<std::string>& prefix) const {
    mutexLock lock(asked->mu);
    std::vector<adbCall> out;
    for (const auto& call : asked->calls) {
      if (startsWith(call.args, prefix)) out.push_back(call);
    }
    return out;
  }

  // The fake's log of calls whose arguments begin with prefix.
  std::vector<fakeAdbCall> logged(const std::vector<std::string>& prefix = {}) const {
    std::vector<fakeAdbCall> out;
    // Each call reads the fake's log afresh, so counts taken before and after an action differ by
    // what that action ran.
    for (auto& call : phone->calls()) {
      if (startsWith(call.args, prefix)) out.push_back(call);
    }
    return out;
  }

  // Whether a secret reached any command line the fake saw.
  bool anyArgumentHolds(const std::string& secret) const {
    // Substrings count, so a secret embedded inside a longer argument is found as well.
    for (const auto& call : phone->calls()) {
      for (const auto& arg : call.args) {
        if (arg.find(secret) != std::string::npos) return true;
      }
    }
    return false;
  }

  void connect(const std::string& endpoint) {
    auto done = service->connect(bodyWith("endpoint", endpoint));
    ASSERT_TRUE(done) << done.error().text;
    ASSERT_EQ(service->serial(), endpoint);
  }

  // Sets up the fake's server directly, as another adb client would.
  void fakeRun(const std::vector<std::string>& args) {
    // Goes straight to the fake, bypassing the service, so askedOf never records it.
    auto ran = phone->run(args);
    ASSERT_EQ(ran.exit, 0) << ran.out << ran.err;
  }

  fs::path programFolder;
  std::unique_ptr<fakeAdbPhone> phone;
  std::unique_ptr<phoneService> service;
  std::shared_ptr<askedCalls> asked;
  // Applied to every run when set, for a test that must not wait out a real limit.
  std::optional<ms> limitCap;
  // The start time is fixed, so expiry and sampling depend only on how tests move clockNow.
  phoneService::clock::time_point clockNow = phoneService::clock::time_point(1000h);
  unsigned char randomByte = 0;
};

TEST_F(PhoneFakeAdb, OnlyAPhoneAddressReachesAdb) {
  phone->endpoint(phoneA);
  const char* form = "Masukkan IPv4:port dari halaman Debugging nirkabel, misalnya 192.168.1.65:45173.";
  const char* address = "Gunakan alamat IP lokal HP dan port yang valid.";
  struct row {
    const char* endpoint;
    const char* refusal;  // nullptr: accepted
  };
  // A public address, loopback and port 0 get the address refusal; a host name gets the form
  // refusal; only the private IPv4 with a real port is accepted, and no refusal may add to the
  // fake's log.
  const std::vector<row> rows = {
      {"8.8.8.8:5555", address},   {"127.0.0.1:5555", address}, {"192.168.1.65:0", address},
      {"phone.local:5555", form}, {"192.168.1.65:45173", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.endpoint);
    const auto before = logged().size();
    auto got = service->connect(bodyWith("endpoint", r.endpoint));
    if (r.refusal) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, r.refusal);
      EXPECT_EQ(logged().size(), before) << "a refused address reached adb";
      EXPECT_EQ(service->serial(), "");
      continue;
    }
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(writeJSON(*got),
              writeJSON(orderedJson{{"serial", phoneA}, {"message", "connected to 192.168.1.65:45173"}}));
    EXPECT_EQ(service->serial(), phoneA);
    auto calls = logged();
    // An accepted connect runs exactly two commands: connect, then get-state on the new serial.
    ASSERT_EQ(calls.size(), before + 2);
    EXPECT_EQ(calls[before].args, (std::vector<std::string>{"connect", phoneA}));
    EXPECT_EQ(calls[before + 1].args, (std::vector<std::string>{"-s", phoneA, "get-state"}));
    EXPECT_EQ(phone->connected(), std::vector<std::string>{phoneA});
  }
}

TEST_F(PhoneFakeAdb, ConnectOutcomesComeFromAdbsOwnWords) {
  phone->endpoint(phoneA, "accept");
  phone->endpoint("192.168.1.66:5555", "refuse");
  phone->endpoint("192.168.1.67:5555", "unauthorized");
  phone->endpoint("192.168.1.68:5555", "timeout");
  struct row {
    const char* what;
    const char* endpoint;
    const char* message;  // the connect output on success
    const char* refusal;  // nullptr: connected
  };
  // In order: the server remembers what each row left behind.
  const std::vector<row> rows = {
      {"refused", "192.168.1.66:5555", nullptr,
       "HP belum siap. failed to connect to '192.168.1.66:5555': Connection refused"},
      {"not authorized on the phone", "192.168.1.67:5555", nullptr,
       "HP belum siap. failed to authenticate to 192.168.1.67:5555"},
      // The server keeps the unauthorized device listed: adb then claims success.
      {"unauthorized, again", "192.168.1.67:5555", nullptr, "HP belum siap. already connected to 192.168.1.67:5555"},
      {"no answer within adb's wait", "192.168.1.68:5555", nullptr,
       "HP belum siap. failed to connect to 192.168.1.68:5555"},
      {"accepted", phoneA, "connected to 192.168.1.65:45173", nullptr},
      {"accepted, again", phoneA, "already connected to 192.168.1.65:45173", nullptr},
  };
  // Rows run in order against one fake server, so each row sees what the earlier ones left
  // connected.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string before = service->serial();
    const auto calls = logged().size();
    auto got = service->connect(bodyWith("endpoint", r.endpoint));
    if (r.refusal) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, r.refusal);
      // A refused attempt keeps whatever serial the service held before.
      EXPECT_EQ(service->serial(), before);
    } else {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ((*got)["message"], r.message);
      EXPECT_EQ(service->serial(), r.endpoint);
    }
    auto all = logged();
    // Refused attempts also run get-state, so every row adds exactly two logged calls.
    ASSERT_EQ(all.size(), calls + 2) << "connect and get-state, nothing else";
    EXPECT_EQ(all[calls + 1].args, (std::vector<std::string>{"-s", r.endpoint, "get-state"}));
  }
}

// The service gives connect 12 s; the runner's cap stands in for it so the test does not
// wait that long, while the fake really hangs and is really killed.
TEST_F(PhoneFakeAdb, ASilentPhoneEndsAtTheConnectLimit) {
  // Set before freshPhone, because the runner captures the cap when it is built.
  limitCap = 300ms;
  freshPhone();
  phone->endpoint(phoneA, "silent");
  auto got = service->connect(bodyWith("endpoint", phoneA));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "Operasi melewati batas waktu.");
  EXPECT_EQ(service->serial(), "");
  auto connects = askedOf({"connect"});
  ASSERT_EQ(connects.size(), 1u);
  // The service asked for 12000 ms even though the run itself was capped at 300 ms.
  EXPECT_EQ(connects[0].limit, ms(12000));
  EXPECT_EQ(logged({"connect", phoneA}).size(), 1u) << "the fake was reached";
  // No call starting with -s means get-state never ran after the time-out.
  EXPECT_TRUE(logged({"-s"}).empty()) << "get-state ran after a time-out";
  EXPECT_TRUE(phone->connected().empty());
}

TEST_F(PhoneFakeAdb, PairByCodeTypesTheCodeAtAdbsPrompt) {
  phone->pairing(pairingPort, "482913", guid);
  const char* codeText = "Kode penyandingan harus 6 digit.";
  const char* failedText = "Penyandingan gagal. Periksa kode dan IP:Port penyandingan.";
  struct row {
    const char* code;
    const char* refusal;  // nullptr: paired
    bool reachesAdb;
  };
  // Five and seven digits are refused before adb runs; a wrong six-digit code reaches adb and
  // fails there.
  const std::vector<row> rows = {
      {"12345", codeText, false},
      {"1234567", codeText, false},
      {"000000", failedText, true},
      {"482913", nullptr, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.code);
    const auto before = logged().size();
    auto got = service->pair(orderedJson{{"endpoint", pairingPort}, {"code", r.code}});
    if (r.refusal) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, r.refusal);
    } else {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(writeJSON(*got), R"({"paired":true})");
    }
    auto calls = logged();
    if (!r.reachesAdb) {
      EXPECT_EQ(calls.size(), before) << "adb ran for a malformed code";
      continue;
    }
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().args, (std::vector<std::string>{"pair", pairingPort}));
    // The code goes to adb's standard input with a newline, and the next check shows it never
    // appears on a command line.
    EXPECT_EQ(calls.back().input, std::string(r.code) + "\n");
    EXPECT_FALSE(anyArgumentHolds(r.code));
  }
  // Only one pairing is recorded, the failed attempt with the wrong code left none.
  EXPECT_EQ(phone->paired(), std::vector<std::string>{pairingPort});
}

// The QR pairing, the test playing the phone: the random seam gives bytes 0, 1, 2, … so
// the first record's service and password are known, as if read from the QR code.
class PhoneFakeAdbQr : public PhoneFakeAdb {
 protected:
  // Both are lowercase hex of consecutive random bytes (0x18 to 0x1f, then 0x20 to 0x2b), so they
  // hold only while the service draws its bytes in the same amounts and order.
  static constexpr const char* qrService = "studio-18191a1b1c1d1e1f";
  static constexpr const char* password = "202122232425262728292a2b";

  // A failed start is a non-fatal expectation that yields an empty id, so the test carries on.
  std::string start() {
    auto started = service->pairingStart();
    EXPECT_TRUE(started) << started.error().text;
    return started ? (*started)["id"].get<std::string>() : std::string();
  }
  std::string status(const std::string& id) {
    auto got = service->pairingStatus(bodyWith("id", id));
    EXPECT_TRUE(got) << got.error().text;
    return got ? writeJSON(*got) : std::string();
  }
};

TEST_F(PhoneFakeAdbQr, TheCodeCarriesTheKnownServiceAndPassword) {
  auto started = service->pairingStart();
  ASSERT_TRUE(started) << started.error().text;
  // The expected image is built by encoding the same WIFI text with the service name and password,
  // then compared as a data URL.
  auto matrix = qrEncode(std::string("WIFI:T:ADB;S:") + qrService + ";P:" + password + ";;");
  ASSERT_TRUE(matrix);
  EXPECT_EQ((*started)["qr"], svgDataURL(qrSVG(*matrix)));
  EXPECT_TRUE((*started)["qr"].get<std::string>().starts_with("data:image/svg+xml;base64,"));
  // The id is 32 characters long.
  EXPECT_EQ((*started)["id"].get<std::string>().size(), 32u);
  EXPECT_EQ((*started)["expiresIn"], 120);
  // Starting a pairing runs no adb at all.
  EXPECT_TRUE(logged().empty());
}

TEST_F(PhoneFakeAdbQr, ThePhoneScansAndPairs) {
  struct row {
    const char* what;
    // What the phone shows once it has scanned the code.
    std::vector<std::pair<std::string, std::string>> pairingServices;  // instance, endpoint
    const char* phoneCode;                                              // the pairing port's code
    bool connectAdvertised;
    std::string answer;
    bool pairs;          // adb pair ran
    bool pairedOnPhone;  // the phone took the password
  };
  // Rows: a full pairing, one without a connect advertisement (endpoint null), a phone expecting
  // another code (pair runs but fails), and the same service advertised twice (ambiguous, so pair
  // never runs).
  const std::vector<row> rows = {
      {"paired", {{qrService, pairingPort}}, password, true,
       R"({"state":"paired","host":"192.168.1.65","endpoint":"192.168.1.65:45173"})", true, true},
      {"paired, no connect service", {{qrService, pairingPort}}, password, false,
       R"({"state":"paired","host":"192.168.1.65","endpoint":null})", true, true},
      {"the phone wants another code", {{qrService, pairingPort}}, "999999", true,
       writeJSON(orderedJson{{"state", "failed"}, {"message", qrFailed}}), true, false},
      {"the service twice", {{qrService, pairingPort}, {std::string(qrService) + ".", "192.168.1.66:37001"}}, password,
       true, R"({"state":"failed","message":"Layanan QR ambigu. Buat QR baru dan coba lagi."})", false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row gets a new phone and service, so random bytes restart and every row's record has
    // the same service and password.
    freshPhone();
    // Another phone's QR pairing nearby does not count.
    phone->mdns("studio-0123456789abcdef", pairingType, "192.168.1.80:41000");
    const std::string id = start();
    EXPECT_EQ(status(id), R"({"state":"waiting"})");
    // One status check runs one mDNS service listing and, with nothing matching, nothing else.
    EXPECT_EQ(logged({"mdns", "services"}).size(), 1u);

    for (const auto& [instance, endpoint] : r.pairingServices) {
      phone->mdns(instance, pairingType, endpoint);
      phone->pairing(endpoint, r.phoneCode, guid);
    }
    if (r.connectAdvertised) phone->mdns(guid, connectType, phoneA);
    EXPECT_EQ(status(id), r.answer);

    auto pairs = logged({"pair"});
    if (r.pairs) {
      ASSERT_EQ(pairs.size(), 1u);
      EXPECT_EQ(pairs[0].args, (std::vector<std::string>{"pair", pairingPort}));
      // The password reaches adb only as standard input with a newline.
      EXPECT_EQ(pairs[0].input, std::string(password) + "\n");
      ASSERT_EQ(askedOf({"pair"}).size(), 1u);
      // The service gives pair 15000 ms.
      EXPECT_EQ(askedOf({"pair"})[0].limit, ms(15000));
    } else {
      EXPECT_TRUE(pairs.empty()) << "paired with an ambiguous service";
    }
    EXPECT_FALSE(anyArgumentHolds(password));
    EXPECT_EQ(phone->paired().size(), r.pairedOnPhone ? 1u : 0u);
    // Used or failed: the record is gone.
    const auto before = logged().size();
    EXPECT_EQ(status(id), R"({"state":"expired"})");
    EXPECT_EQ(logged().size(), before);
  }
}

TEST_F(PhoneFakeAdbQr, ExpiresAfter120Seconds) {
  const std::string id = start();
  // At 119 s the record is still waiting and one mDNS listing runs.
  clockNow += 119s;
  EXPECT_EQ(status(id), R"({"state":"waiting"})");
  // The phone scans too late.
  phone->mdns(qrService, pairingType, pairingPort);
  phone->pairing(pairingPort, password, guid);
  // At 120 s the record has expired even though the phone has now scanned, and no pairing runs.
  clockNow += 1s;
  EXPECT_EQ(status(id), R"({"state":"expired"})");
  // Moving the clock back does not revive it, because the expired record was deleted.
  clockNow -= 60s;
  EXPECT_EQ(status(id), R"({"state":"expired"})") << "the expired record was kept";
  // Only the listing at 119 s ran; the expired checks ran no adb.
  EXPECT_EQ(logged({"mdns"}).size(), 1u);
  EXPECT_TRUE(logged({"pair"}).empty());
}

TEST_F(PhoneFakeAdbQr, CancelForgetsTheRecord) {
  const std::string id = start();
  auto cancelled = service->pairingCancel(bodyWith("id", id));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(writeJSON(*cancelled), R"({"state":"cancelled"})");
  phone->mdns(qrService, pairingType, pairingPort);
  phone->pairing(pairingPort, password, guid);
  EXPECT_EQ(status(id), R"({"state":"expired"})");
  // Neither the cancel nor the later status ran adb.
  EXPECT_TRUE(logged().empty());
}

TEST_F(PhoneFakeAdb, DevicesAndNearbyPhones) {
  phone->endpoint("192.168.1.70:39001");
  // The model is edited in the fake's JSON, then save() writes it where the fake program reads it.
  phone->phone()["endpoints"]["192.168.1.70:39001"]["model"] = "Pixel 8 Pro";
  phone->endpoint(phoneA);
  phone->phone()["endpoints"][phoneA]["model"] = "Galaxy A52";
  phone->save();
  phone->endpoint("192.168.1.80:5555", "unauthorized");
  phone->mdns(guid, connectType, phoneA);
  phone->mdns("adb-NEAR0001-near01", connectType, "192.168.1.99:40000");
  phone->mdns("studio-0123456789abcdef", pairingType, "192.168.1.98:41000");
  fakeRun({"connect", "192.168.1.70:39001"});
  // One phone under two serials: its service name and its address.
  fakeRun({"connect", guid});
  fakeRun({"connect", phoneA});
  fakeRun({"connect", "192.168.1.80:5555"});
  // Four serials for three phones, one of them unauthorized.
  ASSERT_EQ(phone->connected().size(), 4u);

  // Expected: the phone under two serials is listed once by address, the unauthorized phone is
  // left out, and nearby holds only the advertised connect service not yet connected, labeled
  // Android and offline.
  auto got = service->devices();
  ASSERT_TRUE(got) << got.error().text;
  orderedJson want = orderedJson::object();
  want["devices"] = orderedJson::array({orderedJson{{"endpoint", phoneA}, {"label", "Galaxy A52"}},
                                        orderedJson{{"endpoint", "192.168.1.70:39001"}, {"label", "Pixel 8 Pro"}}});
  want["nearby"] =
      orderedJson::array({orderedJson{{"endpoint", "192.168.1.99:40000"}, {"label", "Android"}, {"online", false}}});
  EXPECT_EQ(writeJSON(*got), writeJSON(want));
}

class PhoneFakeAdbApps : public PhoneFakeAdb {
 protected:
  void SetUp() override {
    PhoneFakeAdb::SetUp();
    phone->endpoint(phoneA);
    phone->app("Settings", "com.android.settings", true);
    phone->app("camera", "com.android.camera2");
    phone->app("Books", "com.google.books");
    phone->app(longLabel, "com.example.notes");
    // Not launchable, so it is left out of the app list.
    phone->app("Hidden Service", "com.example.hidden")["launchable"] = false;
    phone->save();
  }
  static constexpr const char* longLabel = "Aplikasi Catatan Harian Yang Sangat Panjang";
};

TEST_F(PhoneFakeAdbApps, AppListComesFromTheServerPushedOncePerConnection) {
  // The same package listed twice: the later line wins.
  phone->app("Maps", "com.google.maps");
  // Appended straight into the fake's JSON so the package appears twice; the expected list keeps
  // "Google Maps".
  phone->phone()["apps"].push_back({{"label", "Google Maps"}, {"package", "com.google.maps"}});
  phone->save();
  connect(phoneA);

  auto app = [](const std::string& label, const std::string& package) {
    return orderedJson{{"label", label}, {"package", package}};
  };
  orderedJson listed = orderedJson::object();
  // Ordered by label without regard to case: lowercase "camera" sorts between "Books" and "Google
  // Maps".
  listed["apps"] = orderedJson::array({app(longLabel, "com.example.notes"), app("Books", "com.google.books"),
                                       app("camera", "com.android.camera2"), app("Google Maps", "com.google.maps"),
                                       app("Settings", "com.android.settings")});
  const std::string want = writeJSON(listed);
  // Two listings, yet the server is pushed only once, as the checks below show.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto got = service->apps();
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(writeJSON(*got), want);
  }
  auto pushes = phone->pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].serial, phoneA);
  EXPECT_EQ(pushes[0].remote, serverRemote);
  EXPECT_EQ(pushes[0].local, (programFolder / "vendor" / "scrcpy-server-v5.0.1").string());
  // The pushed file's hash matches the vendor file's contents.
  EXPECT_EQ(pushes[0].sha256, sha256Hex("scrcpy server stand-in"));
  // The label comes from the list already read.
  EXPECT_EQ(service->appLabel("com.example.notes"), longLabel);

  // Connected again: the phone may have lost the file, so the next list pushes it again.
  connect(phoneA);
  auto again = service->apps();
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(writeJSON(*again), want);
  EXPECT_EQ(phone->pushes().size(), 2u);
}

TEST_F(PhoneFakeAdbApps, IconsFromTheHelperThenFromTheApk) {
  const std::string helperPng = fakeAdbPhone::tinyPng();
  const std::string apkPng = fakeAdbPhone::tinyPng() + "apk";
  // Books has an icon from the helper; camera's helper fails but its APK has one; Settings fails
  // both ways.
  phone->icon("com.google.books", helperPng);
  phone->iconError("com.android.camera2", "no drawable");
  const std::string cameraFolder = "/data/app/~~Q1w==/com.android.camera2-Zx==";
  auto& camera = phone->app("camera", "com.android.camera2");
  camera["apkIcon"] = base64Encode(apkPng);
  camera["apkPaths"] = {cameraFolder + "/split_config.xxhdpi.apk", cameraFolder + "/base.apk"};
  auto& settings = phone->app("Settings", "com.android.settings", true);
  settings["iconError"] = "no drawable";
  settings["apkIconError"] = "resources unreadable";
  phone->save();
  connect(phoneA);
  ASSERT_TRUE(service->apps());

  auto request = [](const std::vector<std::string>& packages) {
    orderedJson body = orderedJson::object();
    body["packages"] = packages;
    return body;
  };
  // Settings is missing from the answer rather than failing the whole request.
  auto got = service->icons(request({"com.google.books", "com.android.camera2", "com.android.settings"}));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(writeJSON(*got),
            writeJSON(orderedJson{{"icons",
                                   {{"com.google.books", "data:image/png;base64," + base64Encode(helperPng)},
                                    {"com.android.camera2", "data:image/png;base64," + base64Encode(apkPng)}}}}));

  const std::vector<std::string> helper{"-s",          phoneA, "shell", std::string("CLASSPATH=") + helperRemote,
                                        "app_process", "/",    "PhoneIcons"};
  auto runs = logged(helper);
  // Two helper runs: one for all packages, then one APK fallback for those the helper could not
  // draw.
  ASSERT_EQ(runs.size(), 2u);
  std::vector<std::string> first = helper;
  first.insert(first.end(), {"com.google.books", "com.android.camera2", "com.android.settings"});
  EXPECT_EQ(runs[0].args, first);
  // The APK fallback: base.apk first, each package a group of its own.
  std::vector<std::string> fallback = helper;
  // base.apk is put before the split even though the fake lists the split first; Settings' path is
  // the fake's default.
  fallback.insert(fallback.end(), {"--apk", "com.android.camera2", cameraFolder + "/base.apk",
                                   cameraFolder + "/split_config.xxhdpi.apk", "--apk", "com.android.settings",
                                   "/data/app/~~fakeadb==/com.android.settings-fakeadb==/base.apk"});
  EXPECT_EQ(runs[1].args, fallback);
  // pm path runs once for each package that fell back to its APK.
  EXPECT_EQ(logged({"-s", phoneA, "shell", "pm", "path"}).size(), 2u);
  auto diagnostics = service->iconDiagnostics();
  // One fallback succeeded (camera); Settings keeps the APK error text.
  EXPECT_EQ(diagnostics["apkFallbacks"], 1);
  EXPECT_EQ(diagnostics["errors"]["com.android.settings"], "resources unreadable");

  // Cached icons need no adb; a missing one runs the helper again without pushing it again.
  const auto before = logged().size();
  auto cached = service->icons(request({"com.google.books", "com.android.camera2"}));
  ASSERT_TRUE(cached);
  EXPECT_EQ((*cached)["icons"].size(), 2u);
  EXPECT_EQ(logged().size(), before);
  ASSERT_TRUE(service->icons(request({"com.android.settings"})));
  // Settings was never cached, so asking for it again runs the helper and its fallback, two more
  // runs for four in all.
  EXPECT_EQ(logged(helper).size(), 4u);
  std::vector<std::string> helperPushes;
  for (const auto& push : phone->pushes()) {
    if (push.remote == helperRemote) helperPushes.push_back(push.serial);
  }
  // The helper was pushed once, for phoneA.
  EXPECT_EQ(helperPushes, std::vector<std::string>{phoneA});
}

TEST_F(PhoneFakeAdbApps, IconRequestsAreRefusedAsAWhole) {
  connect(phoneA);
  ASSERT_TRUE(service->apps());
  const auto before = logged().size();
  // 25 distinct names, one more than the limit of 24.
  std::vector<std::string> many(25, "com.google.books");
  for (int i = 0; i < 25; ++i) many[static_cast<std::size_t>(i)] += std::to_string(i);
  struct row {
    const char* what;
    std::vector<std::string> packages;
    const char* refusal;
  };
  // One unacceptable package refuses the whole request; a hidden app is not in the list and so is
  // refused too.
  const std::vector<row> rows = {
      {"25 packages", many, "Maksimal 24 ikon per permintaan."},
      {"one package not listed", {"com.google.books", "com.not.listed"},
       "Paket ikon harus berasal dari daftar aplikasi HP terhubung."},
      {"a hidden app", {"com.example.hidden"}, "Paket ikon harus berasal dari daftar aplikasi HP terhubung."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    orderedJson body = orderedJson::object();
    body["packages"] = r.packages;
    auto got = service->icons(body);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, r.refusal);
  }
  EXPECT_EQ(logged().size(), before) << "a refused request reached adb";
}

TEST_F(PhoneFakeAdb, BatteryIsSampledAtMostEvery25Seconds) {
  auto none = service->battery();
  ASSERT_TRUE(none);
  // With no phone connected the answer has no level and no adb runs.
  EXPECT_EQ(writeJSON(*none), R"({"serial":"","level":null,"charging":false})");
  EXPECT_TRUE(logged().empty());

  phone->endpoint(phoneA);
  phone->battery(80, 100, 2);
  connect(phoneA);
  const std::vector<std::string> dumpsys{"-s", phoneA, "shell", "dumpsys", "battery"};
  struct row {
    std::chrono::seconds later;  // since the first sample
    int level, scale, status;    // what the phone says from now on
    const char* answer;
    std::size_t samples;  // dumpsys runs so far
  };
  // Sampled at most every 25 s from the last sample: 26 s gives 50/200 = 25 % not charging (status
  // 3); 40 s is 14 s after that, so cached; 52 s resamples 7/9, about 77.8, rounded to 78,
  // charging (status 5).
  const std::vector<row> rows = {
      {0s, 80, 100, 2, R"({"serial":"192.168.1.65:45173","level":80,"charging":true})", 1},
      {24s, 50, 200, 3, R"({"serial":"192.168.1.65:45173","level":80,"charging":true})", 1},
      {26s, 50, 200, 3, R"({"serial":"192.168.1.65:45173","level":25,"charging":false})", 2},
      {40s, 7, 9, 5, R"({"serial":"192.168.1.65:45173","level":25,"charging":false})", 2},
      {52s, 7, 9, 5, R"({"serial":"192.168.1.65:45173","level":78,"charging":true})", 3},
  };
  const auto start = clockNow;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.later.count());
    phone->battery(r.level, r.scale, r.status);
    clockNow = start + r.later;
    auto got = service->battery();
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(writeJSON(*got), r.answer);
    EXPECT_EQ(logged(dumpsys).size(), r.samples);
  }
  // dumpsys runs with a 3000 ms limit.
  EXPECT_EQ(askedOf(dumpsys)[0].limit, ms(3000));
}

}  // namespace
}  // namespace oxae
