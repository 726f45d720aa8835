// Where ADB is found, and what one run of it answers (the runner over /bin/sh).

#include "engine/phone/adb.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace oxae {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A machine made of a few variables and files.
struct fakeMachine {
  // Variables the lookup can read; an entry mapped to empty text reads as unset, because the env
  // callback returns nullopt for it just as for a missing name.
  std::map<std::string, std::string> env;
  std::set<std::string> files;
  // Paths whose canPair answers false; every other path counts as able to pair.
  std::set<std::string> withoutPair;
  // Each path isFile was asked about, in order, so a test can check that no place was looked at
  // twice.
  std::vector<std::string> looked;

  // The callbacks capture this, so the machine must outlive every use of the returned lookup; the
  // program folder is fixed at /opt/ombrix, which is why three candidates below begin there.
  adbLookup lookup() {
    adbLookup out;
    out.programFolder = "/opt/ombrix";
    out.env = [this](const char* name) -> std::optional<std::string> {
      auto found = env.find(name);
      if (found == env.end() || found->second.empty()) return std::nullopt;
      return found->second;
    };
    out.isFile = [this](const fs::path& path) {
      looked.push_back(path.string());
      return files.contains(path.string());
    };
    out.canPair = [this](const fs::path& path) { return !withoutPair.contains(path.string()); };
    return out;
  }
};

TEST(FindAdb, TakesTheFirstExistingCandidateInOrder) {
  const std::vector<std::string> order = {
      "/custom/adb",
      "/opt/ombrix/platform-tools/adb",
      "/opt/ombrix/tools/platform-tools/adb",
      "/opt/ombrix/vendor/platform-tools/adb",
      "/sdk/home/platform-tools/adb",
      "/sdk/root/platform-tools/adb",
      "/data/Android/Sdk/platform-tools/adb",
      "/usr/bin/adb",
  };
  // With every candidate present, each one in turn is found once those before it go.
  for (std::size_t first = 0; first < order.size(); ++first) {
    SCOPED_TRACE(order[first]);
    fakeMachine machine;
    // PHONE_ADB is given inside double quotes yet the expected result is the bare /custom/adb, so
    // the quotes are dropped; only /usr/bin/adb exists among the PATH entries.
    machine.env = {{"PHONE_ADB", "\"/custom/adb\""},
                   {"ANDROID_HOME", "/sdk/home"},
                   {"ANDROID_SDK_ROOT", "/sdk/root"},
                   {"XDG_DATA_HOME", "/data"},
                   {"PATH", "/usr/local/bin:/usr/bin"}};
    // Only order[first] onward exist, so order[first] is the earliest present candidate: with
    // first = 2, the two /custom and /opt/ombrix/platform-tools paths are absent and
    // /opt/ombrix/tools/platform-tools/adb must win.
    machine.files.insert(order.begin() + static_cast<long>(first), order.end());
    EXPECT_EQ(findAdb(machine.lookup()), order[first]);
  }
}

TEST(FindAdb, PassesOverAnAdbThatCannotPair) {
  fakeMachine machine;
  machine.env = {{"PHONE_ADB", "/usr/lib/android-sdk/platform-tools/adb"}, {"PATH", "/usr/bin:/opt/tools"}};
  machine.files = {"/usr/lib/android-sdk/platform-tools/adb", "/usr/bin/adb", "/opt/tools/adb"};
  machine.withoutPair = {"/usr/lib/android-sdk/platform-tools/adb", "/usr/bin/adb"};
  // PHONE_ADB and /usr/bin/adb exist but cannot pair, so the search moves on to the next PATH
  // entry and takes /opt/tools/adb.
  EXPECT_EQ(findAdb(machine.lookup()), "/opt/tools/adb");
}

TEST(FindAdb, LooksAtEachPlaceOnceAndFallsBackToTheSdk) {
  fakeMachine machine;
  // The two SDK variables differ only by a trailing slash, and PATH repeats the SDK folder and
  // holds an empty entry; with no file present the ANDROID_HOME path is the fallback, and each
  // place is still looked at once.
  machine.env = {{"ANDROID_HOME", "/sdk"}, {"ANDROID_SDK_ROOT", "/sdk/"}, {"PATH", "/sdk/platform-tools::/bin"}};
  EXPECT_EQ(findAdb(machine.lookup()), "/sdk/platform-tools/adb");
  std::set<std::string> distinct(machine.looked.begin(), machine.looked.end());
  EXPECT_EQ(distinct.size(), machine.looked.size()) << "a place was looked at twice";

  struct row {
    std::map<std::string, std::string> env;
    const char* fallback;
  };
  // When nothing exists, the fallback comes from ANDROID_SDK_ROOT, else XDG_DATA_HOME (ahead of
  // HOME), else HOME/.local/share; a quoted empty PHONE_ADB with nothing else leaves a relative
  // path.
  const std::vector<row> rows = {
      {{{"ANDROID_SDK_ROOT", "/root-sdk"}}, "/root-sdk/platform-tools/adb"},
      {{{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg/Android/Sdk/platform-tools/adb"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/Android/Sdk/platform-tools/adb"},
      {{{"PHONE_ADB", "\"\""}}, "Android/Sdk/platform-tools/adb"},
  };
  for (const auto& r : rows) {
    fakeMachine none;
    none.env = r.env;
    EXPECT_EQ(findAdb(none.lookup()), r.fallback);
  }
}

TEST(AdbText, RepairsUtf8AndCountsCharacters) {
  EXPECT_EQ(utf8Repaired("plain"), "plain");
  EXPECT_EQ(utf8Repaired("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(utf8Repaired("\xFFok"), "\xEF\xBF\xBDok");
  // A sequence cut off at the end of the input becomes a single replacement character.
  EXPECT_EQ(utf8Repaired("a\xC3"), "a\xEF\xBF\xBD") << "cut short";
  // Each byte of a rejected sequence is replaced on its own, so two bytes give two replacement
  // characters and three give three.
  EXPECT_EQ(utf8Repaired("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD") << "overlong";
  EXPECT_EQ(utf8Repaired("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD") << "surrogate";
  EXPECT_EQ(utf8Repaired("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");

  // Characters are counted, not bytes: the last two of "abcé" are "c" and the two-byte "é".
  EXPECT_EQ(lastCharacters("abc\xC3\xA9", 2), "c\xC3\xA9");
  EXPECT_EQ(lastCharacters("ab", 5), "ab");
  EXPECT_EQ(lastCharacters("", 5), "");
}

TEST(AdbText, FailureTextPrefersTheErrorStream) {
  // Both streams are trimmed of surrounding whitespace, and the error stream wins whenever
  // something is left of it.
  EXPECT_EQ(adbFailureText("out", "  err\n"), "err");
  EXPECT_EQ(adbFailureText("  out\n", " \n"), "out");
  // With nothing left in either stream, the fixed fallback text is returned.
  EXPECT_EQ(adbFailureText("", ""), "ADB gagal.");
  EXPECT_EQ(adbFailureText("\n", "\t"), "ADB gagal.");
}

// The real runner over the shell: "adb" here is /bin/sh, given -c and a script.
class AdbRunner : public ::testing::Test {
 protected:
  result<std::string> run(const std::string& script, std::string input = {},
                          std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    // "-c" and the script become the adb arguments, so /bin/sh plays adb; input goes to its
    // standard input.
    return makeAdbRunner("/bin/sh")(adbCall{{"-c", script}, std::move(input), limit});
  }
};

TEST_F(AdbRunner, OutputOnSuccessAndTheErrorTailOnFailure) {
  // On success only standard output is returned; the error stream's "noise" is dropped.
  auto fine = run("printf 'List of devices attached\\n'; printf 'noise' >&2");
  ASSERT_TRUE(fine);
  EXPECT_EQ(*fine, "List of devices attached\n");

  // 2000 "é" then "END" on the error stream: the last 1600 characters, not bytes.
  auto tail = run("i=0; while [ $i -lt 2000 ]; do printf '\\303\\251' >&2; i=$((i+1)); done; printf END >&2; exit 1");
  ASSERT_FALSE(tail);
  std::string expected;
  // 1597 two-byte "é" plus the three characters of "END" make 1600 characters, so the cut never
  // splits an "é".
  for (int i = 0; i < 1597; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(tail.error().text, expected + "END");

  auto fromOutput = run("echo 'failed to connect'; exit 1");
  ASSERT_FALSE(fromOutput);
  EXPECT_EQ(fromOutput.error().text, "failed to connect");

  auto silent = run("exit 1");
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().text, "ADB gagal.");

  // Output is repaired on success too: the stray byte becomes a replacement character.
  auto broken = run("printf '\\377ok'");
  ASSERT_TRUE(broken);
  EXPECT_EQ(*broken, "\xEF\xBF\xBDok");
}

TEST_F(AdbRunner, InputAndTimeLimit) {
  auto echoed = run("read code; echo \"got $code\"", "123456\n");
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, "got 123456\n");

  // The 500 ms limit ends the 30 s sleep early and fails with the time-out text.
  auto slow = run("sleep 30", {}, std::chrono::milliseconds(500));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text, "Operasi melewati batas waktu.");
}

TEST(AdbRunnerMissing, NamesTheMissingProgram) {
  // Starting a program that does not exist fails with text that names the path.
  auto missing = makeAdbRunner("/nonexistent/platform-tools/adb")(adbCall{{"devices"}, {}, 5s});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "ADB belum ditemukan: /nonexistent/platform-tools/adb");
}

}  // namespace
}  // namespace oxae
