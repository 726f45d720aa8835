/*
 * Unit tests for the base toolkit: random tokens and what happens when the random source fails,
 * SHA-256 and Base64, atomic owner-only file writes, size-limited reads, the appending log, and
 * settings read from environment variables. File tests use the TempFolder fixture, which makes a
 * fresh directory under /tmp for each test and removes it afterwards. modeOf reads permission bits
 * back from stat so tests can check the modes the writers set. The settings test changes the
 * process environment and unsets each variable it set, so that later tests see the defaults again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "base/files.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/random.h"
#include "base/settings.h"

namespace oxae {
namespace fs = std::filesystem;

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the six X characters in place, so the pattern must be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/oxae-test-XXXXXX";
    root = mkdtemp(pattern);
  }
  // remove_all is recursive, so files left behind by a test that stopped at a failed assertion are
  // removed too.
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

// Masking with 0777 keeps only the permission bits and drops the file type bits. The stat result
// is not checked, so for a missing path the zeroed struct yields 0.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Tokens, RandomTokenIsFreshLowerHex) {
  // Exactly 64 characters, each a digit or a lowercase letter a to f; upper case or any other
  // length fails the match.
  std::regex shape("^[0-9a-f]{64}$");
  auto a = randomToken();
  auto b = randomToken();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, shape));
  EXPECT_NE(*a, *b);
}

// A failing random source is an error the caller sees, never an end of the process,
// and nothing of the buffer is passed off as random.
TEST(Tokens, FailingRandomSourceIsAnError) {
  // The switch is cleared again before any assertion runs. A failing ASSERT returns from the test
  // at once and would otherwise leave the source failing for every later test.
  failRandomSourceForTesting(true);
  auto token = randomToken();
  unsigned char bytes[16] = {};
  auto filled = secureRandom(bytes, sizeof bytes);
  failRandomSourceForTesting(false);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().text, "the system random source failed");
  EXPECT_FALSE(filled);
  // Once the switch is off, a token comes back again, showing that a failure does not stick.
  auto after = randomToken();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), 64u);
}

TEST(Hashing, Sha256AndBase64KnownValues) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The cases cover all three padding lengths (one input byte gives two "=", two bytes give one,
  // three give none) plus an empty input. The explicit length of 3 keeps the embedded zero byte in
  // the last string.
  const std::pair<std::string, std::string> cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
                                                       {std::string("\xff\x00\x01", 3), "/wAB"}};
  for (const auto& [raw, encoded] : cases) {
    EXPECT_EQ(base64Encode(raw), encoded);
    auto back = base64Decode(encoded);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, raw);
  }
  // Each case is refused for a different reason: a length that is not a multiple of four, three
  // padding characters, data after padding, a character outside the alphabet, and padding at the
  // start.
  for (const char* bad : {"Zg=", "Z===", "Zg=a", "Z!==", "=Zg="}) EXPECT_FALSE(base64Decode(bad)) << bad;
}

TEST_F(TempFolder, AtomicWriteIsOwnerOnlyAndReplaces) {
  // Neither "a" nor "b" exists yet, so the write must create both parent directories.
  fs::path file = root / "a" / "b" / "profile.dpapi";
  ASSERT_TRUE(writeFileAtomic(file, "one"));
  // Writing over an existing file exercises the replace path, not just creation.
  ASSERT_TRUE(writeFileAtomic(file, "two"));
  EXPECT_EQ(*readFileLimited(file, 100), "two");
  EXPECT_EQ(modeOf(file), 0600u);
  // The directories the writer created are owner-only as well, 0700.
  EXPECT_EQ(modeOf(root / "a"), 0700u);
  EXPECT_EQ(modeOf(root / "a" / "b"), 0700u);
  // The temporary file is the target's name with ".tmp" appended, and it must be gone after the
  // rename.
  EXPECT_FALSE(fs::exists(root / "a" / "b" / "profile.dpapi.tmp"));
}

TEST_F(TempFolder, FailedRenameLeavesNoTemporaryAndKeepsTheOld) {
  fs::path target = root / "target";
  fs::create_directories(target / "occupied");  // a non-empty folder cannot be replaced by a file
  // The rename onto the non-empty directory fails. The write reports that failure, removes its
  // temporary, and leaves the directory's contents in place.
  EXPECT_FALSE(writeFileAtomic(target, "new"));
  EXPECT_FALSE(fs::exists(root / "target.tmp"));
  EXPECT_TRUE(fs::is_directory(target / "occupied"));
}

TEST_F(TempFolder, ReadLimit) {
  fs::path file = root / "f";
  ASSERT_TRUE(writeFileAtomic(file, std::string(10, 'x')));
  // The limit is inclusive: a 10-byte file passes a limit of 10 and fails a limit of 9. A missing
  // file is also an error, not an empty result.
  EXPECT_TRUE(readFileLimited(file, 10));
  EXPECT_FALSE(readFileLimited(file, 9));
  EXPECT_FALSE(readFileLimited(root / "missing", 9));
}

TEST_F(TempFolder, LogAppendsLinesWithDateTimePrefix) {
  fs::path file = root / "bridge.log";
  // Reopening the same file appends instead of truncating. A line logged after closeLog is
  // dropped, so exactly two lines must be present.
  ASSERT_TRUE(openLog(file));
  logLine("Local service stopped");
  closeLog();
  ASSERT_TRUE(openLog(file));
  logLine("second");
  closeLog();
  logLine("not written");
  std::ifstream in(file);
  std::string first, second, third;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_FALSE(std::getline(in, third));
  // The prefix is year/month/day, a space, hour:minute:second, then one space before the text.
  std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first, m, line));
  EXPECT_EQ(m[1], "Local service stopped");
  ASSERT_TRUE(std::regex_match(second, m, line));
  EXPECT_EQ(modeOf(file), 0600u);
}

// With both origin variables unset, readSettings falls back to its built-in defaults.
TEST(Settings, DefaultsTrailingSlashAndRefusals) {
  ::unsetenv("CORVANE_MIRROR_ORIGIN");
  ::unsetenv("OMBRIX_SITE_ORIGIN");
  auto plain = readSettings();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->mirrorOrigin, "https://corvane.oxae.id");
  EXPECT_EQ(plain->mobileOrigin, "https://ombrix.oxae.id");
  EXPECT_EQ(plain->workersDomain, "workers.dev");

  ::setenv("CORVANE_MIRROR_ORIGIN", "https://127.0.0.1:8443/", 1);
  auto trimmed = readSettings();
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->mirrorOrigin, "https://127.0.0.1:8443");

  // The values are refused for plain http, a path, user info and a missing scheme. Each error
  // names the offending variable.
  for (const char* bad : {"http://x", "https://x/path", "https://u@x", "nonsense"}) {
    ::setenv("CORVANE_MIRROR_ORIGIN", bad, 1);
    auto refused = readSettings();
    ASSERT_FALSE(refused) << bad;
    EXPECT_NE(refused.error().text.find("CORVANE_MIRROR_ORIGIN"), std::string::npos);
  }
  ::unsetenv("CORVANE_MIRROR_ORIGIN");

  ::setenv("CLOUDFLARE_API_BASE", "https://127.0.0.1:9443/client/v4/", 1);
  ::setenv("CLOUDFLARE_WORKERS_DOMAIN", "workers.example", 1);
  auto local = readSettings();
  ASSERT_TRUE(local);
  EXPECT_EQ(local->cloudflareApiBase, "https://127.0.0.1:9443/client/v4");
  EXPECT_EQ(local->turnApiBase, "https://rtc.live.cloudflare.com/v1");
  EXPECT_EQ(local->workersDomain, "workers.example");
  // The domain is refused for a path, a leading dot, an empty label, a trailing dot and a space.
  for (const char* bad : {"workers.dev/x", ".workers.dev", "workers..dev", "workers.dev.", "a b"}) {
    ::setenv("CLOUDFLARE_WORKERS_DOMAIN", bad, 1);
    auto refused = readSettings();
    ASSERT_FALSE(refused) << bad;
    EXPECT_NE(refused.error().text.find("CLOUDFLARE_WORKERS_DOMAIN"), std::string::npos);
  }
  ::unsetenv("CLOUDFLARE_WORKERS_DOMAIN");
  ::setenv("CLOUDFLARE_API_BASE", "http://api.cloudflare.com/client/v4", 1);
  EXPECT_FALSE(readSettings());
  ::unsetenv("CLOUDFLARE_API_BASE");
}

}  // namespace oxae
