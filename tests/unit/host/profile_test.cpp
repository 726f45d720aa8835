/*
 * Tests how the bridge stores, imports and exports the PC profile. A profile is a record of kind,
 * version, server, server key and readiness. persistProfile validates it, seals it with
 * profileCrypt and writes it atomically into a per-user folder, and loadProfile reads it back at
 * start. Each test gets its own temporary root, and XDG_CONFIG_HOME is pointed into it, so the key
 * lands under root/config/Oxa-bridge. The import, export and state replies wrap the same functions
 * as HTTP answers with JSON bodies and fixed error texts. reloaded() builds a second bridge on the
 * same folder to show what a restart would find, which is how tests compare memory with disk.
 */
#include "host/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/random.h"
#include "host/bridge.h"
#include "host/profile_crypt.h"

namespace oxae {
namespace {
namespace fs = std::filesystem;

// 64 bytes, inside the accepted key range of 32 to 200 bytes. InvalidProfilesAreRefused checks
// both ends of that range.
const std::string serverKey(64, 'k');

// By default a valid, ready profile whose server is a bare https origin.
pcProfile sample(std::string server = "https://relay.example.net", bool ready = true) {
  pcProfile p;
  p.Kind = profileKind;
  p.Version = 1;
  p.Server = std::move(server);
  p.ServerKey = serverKey;
  p.Ready = ready;
  return p;
}

std::string bodyOf(const pcProfile& p) { return encodeJSON(p); }

// Returns 0 when stat fails, so a missing path never matches an expected mode.
unsigned modeOf(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

json parseBody(const routeReply& reply) { return json::parse(reply.body); }

class ProfileStore : public ::testing::Test {
 protected:
  // setenv changes the environment for the whole process, so the old XDG_CONFIG_HOME is saved for
  // TearDown. mkdtemp gives a fresh unique root, so no test sees another test's key or profile.
  // The owner loads an empty folder and starts without a profile.
  void SetUp() override {
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) savedConfig = old;
    std::string pattern = (fs::temp_directory_path() / "oxae-profile-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    useKeyFolder(root / "config");
    folder = root / "data" / "Corvane";
    owner = newBridge();
    loadProfile(*owner, folder);
  }

  // The bridge is destroyed before its folder is removed. The error_code overload keeps a failed
  // cleanup from throwing in TearDown.
  void TearDown() override {
    owner.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
    if (savedConfig) {
      ::setenv("XDG_CONFIG_HOME", savedConfig->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }

  void useKeyFolder(const fs::path& config) { ::setenv("XDG_CONFIG_HOME", config.c_str(), 1); }

  // What a fresh start of the bridge would find in the profile folder.
  pcProfile reloaded() {
    auto fresh = newBridge();
    loadProfile(*fresh, folder);
    return fresh->currentProfile();
  }

  fs::path file() const { return folder / profileFileName; }
  // The temporary file the atomic write uses next to the profile. Tests check it never remains,
  // and they block it to force a failed write.
  fs::path temporary() const { return folder / (std::string(profileFileName) + ".tmp"); }

  std::optional<std::string> savedConfig;
  fs::path root;
  fs::path folder;
  std::unique_ptr<bridge> owner;
};

TEST_F(ProfileStore, ImportShortensServerAndForcesReady) {
  pcProfile offered = sample("https://relay.example.net/", false);
  // Import drops the trailing slash and stores the profile as ready although the offered one is
  // not. The reply shows configured true, pending false and empty optional fields.
  auto reply = profileImportReply(*owner, bodyOf(offered));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.contentType, "application/json");
  EXPECT_EQ(parseBody(reply), json::parse(R"({"configured":true,"pending":false,"server":"https://relay.example.net",
                                              "workerName":"","accountID":""})"));

  auto exported = profileExportReply(*owner);
  ASSERT_EQ(exported.status, 200);
  // Export writes the fields in a fixed order with one trailing newline. One Content-Disposition
  // header makes the reply a download.
  EXPECT_EQ(exported.body,
            "{\"kind\":\"corvane-pc-profile\",\"version\":1,\"server\":\"https://relay.example.net\",\"serverKey\":\"" +
                serverKey + "\",\"ready\":true}\n");
  ASSERT_EQ(exported.headers.size(), 1u);
  EXPECT_EQ(exported.headers[0].first, "Content-Disposition");
  EXPECT_EQ(exported.headers[0].second, "attachment; filename=\"Corvane_PC.private.json\"");

  // The stored file gives the same profile to the next start.
  pcProfile stored = reloaded();
  EXPECT_EQ(stored.Server, "https://relay.example.net");
  EXPECT_TRUE(stored.Ready);
}

TEST_F(ProfileStore, ExportKeepsFieldOrderWithOptionalFields) {
  pcProfile p = sample();
  p.WorkerName = "corvane-abc";
  p.AccountID = "acc<1>";
  ASSERT_TRUE(persistProfile(*owner, p));
  auto exported = profileExportReply(*owner);
  ASSERT_EQ(exported.status, 200);
  EXPECT_EQ(exported.body, "{\"kind\":\"corvane-pc-profile\",\"version\":1,\"workerName\":\"corvane-abc\","
                           "\"server\":\"https://relay.example.net\",\"serverKey\":\"" +
                               serverKey + "\",\"accountID\":\"acc\\u003c1\\u003e\",\"ready\":true}\n");
  auto state = parseBody(profileStateReply(*owner));
  EXPECT_EQ(state["workerName"], "corvane-abc");
  EXPECT_EQ(state["accountID"], "acc<1>");
}

TEST_F(ProfileStore, InvalidProfilesAreRefused) {
  struct refusal {
    const char* what;
    pcProfile profile;
  };
  std::vector<refusal> cases;
  auto with = [](auto change) {
    pcProfile p = sample();
    change(p);
    return p;
  };
  // Each case breaks one rule: a key length outside 32 to 200 bytes, another kind, a non-https
  // scheme, or a server that is more than a bare origin (path, query or user info).
  cases.push_back({"31-byte key", with([](pcProfile& p) { p.ServerKey.assign(31, 'k'); })});
  cases.push_back({"201-byte key", with([](pcProfile& p) { p.ServerKey.assign(201, 'k'); })});
  cases.push_back({"other kind", with([](pcProfile& p) { p.Kind = "corvane-profile"; })});
  cases.push_back({"http server", with([](pcProfile& p) { p.Server = "http://relay.example.net"; })});
  cases.push_back({"server with path", with([](pcProfile& p) { p.Server = "https://relay.example.net/x"; })});
  cases.push_back({"server with query", with([](pcProfile& p) { p.Server = "https://relay.example.net/?a=1"; })});
  cases.push_back({"server with user", with([](pcProfile& p) { p.Server = "https://me@relay.example.net"; })});

  // A valid profile is stored first. No refusal, direct or through import, may change the server
  // held in memory or the bytes of the file.
  ASSERT_TRUE(persistProfile(*owner, sample("https://old.example.net")));
  const std::string before = readAll(file());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto stored = persistProfile(*owner, c.profile);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().text, "Profil PC tidak valid");
    auto reply = profileImportReply(*owner, bodyOf(c.profile));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(parseBody(reply)["error"], "Profil PC tidak valid");
    EXPECT_EQ(owner->currentProfile().Server, "https://old.example.net");
  }
  EXPECT_EQ(readAll(file()), before);

  // Both ends of the key range are accepted.
  for (std::size_t size : {32u, 200u}) {
    pcProfile p = sample();
    p.ServerKey.assign(size, 'k');
    EXPECT_TRUE(persistProfile(*owner, p)) << size;
  }
}

TEST_F(ProfileStore, ImportBodyIsDecodedStrictly) {
  // The body limit is 16384 bytes inclusive. The valid JSON padded with spaces to exactly that
  // size passes, and one byte more is refused. Unknown keys, a second value, a wrong type and
  // non-JSON all share one text. Key names match regardless of letter case, and a body without
  // version or ready still imports.
  const std::string valid = bodyOf(sample());
  std::string padded = valid;
  padded.resize(16384, ' ');
  std::string oversize = valid;
  oversize.resize(16385, ' ');
  std::string extraKey = valid;
  extraKey.insert(1, "\"extra\":1,");

  struct decodeCase {
    const char* what;
    std::string body;
    int status;
  };
  const std::vector<decodeCase> cases = {
      {"16384 bytes", padded, 200},
      {"16385 bytes", oversize, 400},
      {"extra key", extraKey, 400},
      {"two values", valid + valid, 400},
      {"not JSON", "kind=corvane", 400},
      {"empty", "", 400},
      {"version as text", R"({"kind":"corvane-pc-profile","version":"1"})", 400},
      {"keys in another letter case", R"({"KIND":"corvane-pc-profile","Server":"https://relay.example.net","SERVERKEY":")" +
                                          serverKey + "\"}",
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = profileImportReply(*owner, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 400) {
      EXPECT_EQ(parseBody(reply)["error"], "Permintaan tidak valid");
    }
  }
}

TEST_F(ProfileStore, ImportIsRefusedWhileSetupRuns) {
  {
    // deployRunning is set under deployMu, the lock that guards it. Import checks this flag before
    // parsing, so even "{" gets 409 and nothing is stored.
    mutexLock lock(owner->deployMu);
    owner->deployRunning = true;
  }
  auto reply = profileImportReply(*owner, bodyOf(sample()));
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(parseBody(reply)["error"], "Tunggu penyiapan selesai sebelum mengganti profil");
  // Not even a broken body is looked at.
  EXPECT_EQ(profileImportReply(*owner, "{").status, 409);
  EXPECT_FALSE(owner->currentProfile().valid());
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ProfileStore, ExportNeedsAReadyProfile) {
  // Export needs a stored profile that is ready. With none, or with a pending one, it answers 400
  // and sends no header.
  auto none = profileExportReply(*owner);
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(parseBody(none)["error"], "Belum ada profil PC");
  EXPECT_TRUE(none.headers.empty());

  ASSERT_TRUE(persistProfile(*owner, sample("https://relay.example.net", false)));
  auto state = parseBody(profileStateReply(*owner));
  EXPECT_EQ(state["configured"], false);
  EXPECT_EQ(state["pending"], true);
  auto pending = profileExportReply(*owner);
  EXPECT_EQ(pending.status, 400);
  EXPECT_EQ(parseBody(pending)["error"], "Belum ada profil PC");
}

TEST_F(ProfileStore, StoredFileIsOwnerOnlyAndNotClear) {
  ASSERT_TRUE(persistProfile(*owner, sample("https://relay.example.net", false)));
  // The profile and key files are 0600 and their folders 0700. The key itself is 32 bytes.
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(root / "config" / "Oxa-bridge"), 0700u);
  EXPECT_EQ(modeOf(root / "config" / "Oxa-bridge" / "profile.key"), 0600u);
  EXPECT_EQ(fs::file_size(root / "config" / "Oxa-bridge" / "profile.key"), 32u);
  EXPECT_FALSE(fs::exists(temporary()));

  // The stored bytes are sealed, so neither the server key nor the host name appears in them.
  const std::string sealed = readAll(file());
  EXPECT_EQ(sealed.find(serverKey), std::string::npos);
  EXPECT_EQ(sealed.find("relay.example.net"), std::string::npos);

  // A pending profile stays pending across a restart.
  pcProfile stored = reloaded();
  EXPECT_TRUE(stored.valid());
  EXPECT_FALSE(stored.Ready);
}

TEST_F(ProfileStore, UnreadableFilesCountAsNoProfile) {
  ASSERT_TRUE(persistProfile(*owner, sample()));
  const std::string good = readAll(file());
  // Makes files that decrypt but hold bad content, to reach the checks that run after decryption.
  auto seal = [](const std::string& text) { return *profileCrypt(text, cryptDirection::protect); };

  struct storedCase {
    const char* what;
    std::string bytes;
  };
  std::string flipped = good;
  // A single changed bit, like the other cases, must load as no profile.
  flipped[flipped.size() / 2] ^= 0x01;
  pcProfile shortKey = sample();
  shortKey.ServerKey.assign(31, 'k');
  const std::vector<storedCase> cases = {
      {"empty file", ""},
      {"truncated", good.substr(0, good.size() - 1)},
      {"one bit changed", flipped},
      {"clear JSON", bodyOf(sample())},
      {"larger than 65536 bytes", std::string(65537, 'x')},
      {"not JSON inside", seal("not json")},
      {"invalid profile inside", seal(bodyOf(shortKey))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(writeFileAtomic(file(), c.bytes));
    auto fresh = newBridge();
    loadProfile(*fresh, folder);
    EXPECT_FALSE(fresh->currentProfile().valid());
    auto state = profileState(*fresh);
    EXPECT_EQ(state["configured"], false);
    EXPECT_EQ(state["pending"], false);
    EXPECT_EQ(state["server"], "");
    // The folder is recorded even when the file is unreadable, so a later save goes to the same
    // place.
    EXPECT_EQ(fresh->profileDir, folder.string());
  }
}

TEST_F(ProfileStore, StoredProfileWithExtraKeyIsUsed) {
  // A stored file may hold a key the reader does not know, but import refuses the same object.
  orderedJson stored = encodeValue(sample());
  stored["addedLater"] = "x";
  ASSERT_TRUE(makeOwnerFolder(folder));
  ASSERT_TRUE(writeFileAtomic(file(), *profileCrypt(writeJSON(stored), cryptDirection::protect)));
  EXPECT_EQ(reloaded().Server, "https://relay.example.net");
  // The same object offered for import is refused.
  EXPECT_EQ(profileImportReply(*owner, writeJSON(stored)).status, 400);
}

TEST_F(ProfileStore, FileFromAnotherKeyIsIgnoredAtStart) {
  ASSERT_TRUE(persistProfile(*owner, sample()));
  ASSERT_TRUE(reloaded().valid());

  // Another user or machine: a different key folder with a key of its own.
  useKeyFolder(root / "other-user");
  // The first protect under the new folder creates that folder's own key, and the file sealed
  // under the original key then fails to open.
  ASSERT_TRUE(profileCrypt("warm up the other key", cryptDirection::protect));
  auto elsewhere = newBridge();
  loadProfile(*elsewhere, folder);
  auto state = profileState(*elsewhere);
  EXPECT_EQ(state["configured"], false);
  EXPECT_EQ(state["pending"], false);

  // No key at all: nothing decrypts, and no key is made just for reading.
  useKeyFolder(root / "no-key-yet");
  // Reading with no key fails and creates no key folder.
  EXPECT_FALSE(reloaded().valid());
  EXPECT_FALSE(fs::exists(root / "no-key-yet"));

  // A replaced key file under the original path behaves the same.
  useKeyFolder(root / "config");
  // Another 32 bytes at the same path still fail to open the file sealed with the first key.
  ASSERT_TRUE(writeFileAtomic(root / "config" / "Oxa-bridge" / "profile.key", std::string(32, 'z')));
  EXPECT_FALSE(reloaded().valid());
}

TEST_F(ProfileStore, FailedRenameLeavesNoTemporaryAndKeepsProfile) {
  ASSERT_TRUE(persistProfile(*owner, sample("https://old.example.net")));
  // A folder in the file's place makes the final rename fail.
  fs::remove(file());
  // A directory at the profile's path makes the rename fail. The temporary file is still removed
  // and the old server stays in memory.
  fs::create_directories(file() / "blocker");

  auto reply = profileImportReply(*owner, bodyOf(sample("https://new.example.net")));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(parseBody(reply)["error"], "Profil tidak dapat diperbarui");
  EXPECT_FALSE(fs::exists(temporary()));
  EXPECT_EQ(parseBody(profileStateReply(*owner))["server"], "https://old.example.net");
}

TEST_F(ProfileStore, FailedWriteKeepsMemoryAndDisk) {
  ASSERT_TRUE(persistProfile(*owner, sample("https://old.example.net")));
  const std::string before = readAll(file());

  // A directory at the temporary path makes the write fail. Memory and disk both keep the old
  // server.
  fs::create_directories(temporary());
  auto stored = persistProfile(*owner, sample("https://new.example.net"));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().text, "Profil tidak dapat disimpan");
  EXPECT_EQ(owner->currentProfile().Server, "https://old.example.net");
  EXPECT_EQ(readAll(file()), before);
  EXPECT_EQ(reloaded().Server, "https://old.example.net");
  // Removed so TearDown and later steps see an ordinary folder.
  fs::remove(temporary());

  // The profile folder cannot be made when a file stands in its way.
  auto blocked = newBridge();
  std::ofstream(root / "plain-file") << "x";
  // A regular file as parent means the profile folder cannot be made. The error comes back and the
  // bridge keeps no profile.
  loadProfile(*blocked, root / "plain-file" / "Corvane");
  auto made = persistProfile(*blocked, sample());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text, "Folder profil tidak dapat dibuat");
  EXPECT_FALSE(blocked->currentProfile().valid());
}

// Sealing needs a fresh key (first write) and a fresh nonce: a failed random source
// refuses the write like any other, leaves no key made of nothing, and the process
// goes on.
TEST_F(ProfileStore, FailedRandomSourceRefusesTheWrite) {
  failRandomSourceForTesting(true);
  auto first = persistProfile(*owner, sample("https://new.example.net"));
  // The switch is process-wide, so it is turned off before any ASSERT can end the test with it
  // still on.
  failRandomSourceForTesting(false);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text, "Profil tidak dapat dienkripsi. Periksa akses pengguna Windows");
  // A failed first write makes no key file, so no key is built from missing random bytes.
  EXPECT_FALSE(fs::exists(root / "config" / "Oxa-bridge" / "profile.key"));
  EXPECT_FALSE(fs::exists(file()));

  ASSERT_TRUE(persistProfile(*owner, sample("https://old.example.net")));
  const std::string before = readAll(file());
  failRandomSourceForTesting(true);
  auto next = persistProfile(*owner, sample("https://new.example.net"));
  // Sealing fails even with the key already present, since each seal needs a fresh nonce.
  // Unprotect runs under the same failure and succeeds.
  auto sealed = profileCrypt("text", cryptDirection::protect);
  auto opened = profileCrypt(before, cryptDirection::unprotect);
  failRandomSourceForTesting(false);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().text, "Profil tidak dapat dienkripsi. Periksa akses pengguna Windows");
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().text, "the system random source failed");
  EXPECT_TRUE(opened);  // reading needs no randomness
  EXPECT_EQ(owner->currentProfile().Server, "https://old.example.net");
  EXPECT_EQ(readAll(file()), before);
}

TEST_F(ProfileStore, WithoutFolderTheProfileLivesInMemory) {
  auto memoryOnly = newBridge();
  // A bridge that never loaded a folder keeps the profile in memory only. It still shortens the
  // server and creates no key folder.
  ASSERT_TRUE(persistProfile(*memoryOnly, sample("https://relay.example.net/")));
  EXPECT_EQ(memoryOnly->currentProfile().Server, "https://relay.example.net");
  EXPECT_FALSE(fs::exists(root / "config"));
}

TEST_F(ProfileStore, ConcurrentWritersLeaveFileMatchingMemory) {
  // Two threads each write 15 profiles. In any interleaving, the profile finally in memory must
  // also be the one on disk, which holds only if each file write and its memory update are not
  // split by the other thread.
  auto writer = [&](const std::string& server) {
    for (int i = 0; i < 15; ++i) {
      pcProfile p = sample(server);
      p.Version = i;
      ASSERT_TRUE(persistProfile(*owner, p));
    }
  };
  std::thread a(writer, "https://a.example.net");
  std::thread b(writer, "https://b.example.net");
  a.join();
  b.join();
  pcProfile memory = owner->currentProfile();
  pcProfile disk = reloaded();
  EXPECT_EQ(encodeJSON(disk), encodeJSON(memory));
  EXPECT_FALSE(fs::exists(temporary()));
}

TEST_F(ProfileStore, CryptSizesAndRoundTrip) {
  const std::string text = bodyOf(sample());
  auto sealed = profileCrypt(text, cryptDirection::protect);
  ASSERT_TRUE(sealed);
  auto again = profileCrypt(text, cryptDirection::protect);
  ASSERT_TRUE(again);
  // Sealing the same text twice gives different bytes, and each one opens back to the text.
  EXPECT_NE(*sealed, *again);  // a fresh nonce every time
  EXPECT_EQ(*profileCrypt(*sealed, cryptDirection::unprotect), text);
  EXPECT_EQ(*profileCrypt(*again, cryptDirection::unprotect), text);

  for (auto direction : {cryptDirection::protect, cryptDirection::unprotect}) {
    // Both directions refuse empty input and input over 65536 bytes, with the same text.
    EXPECT_EQ(profileCrypt("", direction).error().text, "invalid profile size");
    EXPECT_EQ(profileCrypt(std::string(65537, 'a'), direction).error().text, "invalid profile size");
  }
  // The largest input does not fit once protected.
  EXPECT_EQ(profileCrypt(std::string(65536, 'a'), cryptDirection::protect).error().text, "invalid protected profile");
  // 65536 bytes pass the input check but the sealed result exceeds the limit, while 65000 bytes
  // fit. So the added overhead is between 1 and 536 bytes.
  EXPECT_TRUE(profileCrypt(std::string(65000, 'a'), cryptDirection::protect));
}

}  // namespace
}  // namespace oxae
