// What the phone connection accepts from users and reads from ADB's output.

#include "engine/phone/phone_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/phone/case_fold.h"

namespace oxae {
namespace {

// Two refusal texts split the endpoint table. formText is for input that lacks the
// dotted-IPv4-colon-port shape, such as a host name, a missing or six-digit port, three or five
// octets, a four-digit octet, brackets, or surrounding spaces. addressText is for input with the
// right shape but a refused value: public, loopback, zero, multicast or link-local addresses, 172
// addresses outside 16 to 31, ports 0 or 65536, an octet of 256, or a leading zero.
constexpr const char* formText = "Masukkan IPv4:port dari halaman Debugging nirkabel, misalnya 192.168.1.65:45173.";
constexpr const char* addressText = "Gunakan alamat IP lokal HP dan port yang valid.";

// Each row gives an endpoint and either nullptr for accepted or the exact refusal text. 65536 gets
// addressText while 123456 gets formText, so a port's digit count is checked as shape before its
// value is checked as range.
TEST(PhoneRules, EndpointTable) {
  struct row {
    const char* endpoint;
    // nullptr means the endpoint is accepted.
    const char* refusal;  // nullptr: accepted
  };
  const std::vector<row> rows = {
      {"192.168.1.65:45173", nullptr},
      {"10.0.0.2:5555", nullptr},
      {"172.16.0.9:1", nullptr},
      {"172.31.255.254:65535", nullptr},
      {"8.8.8.8:5555", addressText},
      {"127.0.0.1:5555", addressText},
      {"0.0.0.0:5555", addressText},
      {"224.0.0.251:5353", addressText},
      {"169.254.10.1:5555", addressText},
      {"172.32.0.1:5555", addressText},
      {"172.15.0.1:5555", addressText},
      {"192.168.1.65:0", addressText},
      {"192.168.1.65:65536", addressText},
      {"192.168.1.256:5555", addressText},
      {"192.168.01.65:5555", addressText},
      {"phone.local:5555", formText},
      {"192.168.1.65", formText},
      {"192.168.1.65:", formText},
      {"192.168.1.65:123456", formText},
      {"192.168.1:5555", formText},
      {"192.168.1.65.1:5555", formText},
      {"1921.168.1.65:5555", formText},
      {"[fe80::1]:5555", formText},
      {" 192.168.1.65:5555", formText},
      {"192.168.1.65:5555 ", formText},
      {"", formText},
  };
  for (const auto& r : rows) {
    // The endpoint is named in any failure message from this row.
    SCOPED_TRACE(r.endpoint);
    auto checked = checkEndpoint(r.endpoint);
    if (!r.refusal) {
      EXPECT_TRUE(checked);
      continue;
    }
    // ASSERT stops the row here, so error() is never read from an accepted result.
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text, r.refusal);
  }
  // The host is the text before the colon, without the port.
  EXPECT_EQ(endpointHost("192.168.1.65:45173"), "192.168.1.65");
}

TEST(PhoneRules, PackageTable) {
  // At least two dot-separated segments are needed. Only the first segment must start with a
  // letter: "com.x.3d" passes while "1com.x" and "_com.x" fail. Upper case, digits and underscores
  // may follow.
  for (const char* good : {"com.whatsapp", "a.b", "org.videolan.vlc", "com.Example_app.v2", "com.x.3d"}) {
    EXPECT_TRUE(checkPackage(good)) << good;
  }
  // These are refused: empty segments, a leading or trailing dot, shell characters, a space, a
  // non-ASCII letter, a single segment, and the empty string. All of them give the same text.
  for (std::string bad :
       {"whatsapp", "1com.x", "_com.x", "com..x", "com.x.", ".com.x", "com.x;reboot", "com.x y", "com.é.x", ""}) {
    auto checked = checkPackage(bad);
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error().text, "Nama paket aplikasi tidak valid.");
  }
  // "a." plus 198 characters is 200 characters and passes. One more, 201, is refused, so 200 is
  // the largest length accepted.
  EXPECT_TRUE(validPackage("a." + std::string(198, 'b')));
  EXPECT_FALSE(validPackage("a." + std::string(199, 'b'))) << "201 characters";
}

TEST(PhoneRules, MdnsServices) {
  // The header line is skipped and a trailing CR is dropped. Five lines are refused: a name with a
  // space, a public address, a missing endpoint, a fourth field, and (on the last line) nothing. A
  // trailing dot is removed from both the name and the type, so "adb-w." becomes "adb-w" and
  // "_adb._tcp." becomes "_adb._tcp".
  const std::string listing =
      "List of discovered mdns services\n"
      "adb-R58M-abc\t_adb-tls-connect._tcp.\t192.168.1.65:37001\n"
      "studio-0011223344556677\t_adb-tls-pairing._tcp\t192.168.1.65:41234\r\n"
      "bad name\t_adb-tls-connect._tcp.\t192.168.1.66:37001\n"
      "adb-x\t_adb-tls-connect._tcp.\t8.8.8.8:37001\n"
      "adb-y\t_adb-tls-connect._tcp.\n"
      "adb-z\t_adb-tls-connect._tcp.\t192.168.1.67:1\textra\n"
      "adb-w.\t_adb._tcp.\t192.168.1.68:5555\n";
  auto services = parseMdnsServices(listing);
  ASSERT_EQ(services.size(), 3u);
  EXPECT_EQ(services[0].name, "adb-R58M-abc");
  EXPECT_EQ(services[0].type, "_adb-tls-connect._tcp");
  EXPECT_EQ(services[0].endpoint, "192.168.1.65:37001");
  EXPECT_EQ(services[1].name, "studio-0011223344556677");
  EXPECT_EQ(services[1].type, "_adb-tls-pairing._tcp");
  EXPECT_EQ(services[2].name, "adb-w");
  EXPECT_EQ(services[2].type, "_adb._tcp");
  EXPECT_FALSE(parseMdnsServices(std::string(129, 'a') + "\t_adb._tcp\t10.0.0.1:5").size());
}

TEST(PhoneRules, DeviceLines) {
  // The daemon notice, the "List of devices attached" header and the blank line give no entries.
  // The serial is the first token and the state is the second.
  const std::string listing =
      "* daemon not running; starting now at tcp:5037\n"
      "List of devices attached\n"
      "192.168.1.65:45173     device product:a52q model:SM_A525F device:a52q transport_id:3\n"
      "emulator-5554          offline transport_id:1\n"
      "\n";
  auto devices = parseDeviceLines(listing);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].serial, "192.168.1.65:45173");
  EXPECT_EQ(devices[0].state, "device");
  EXPECT_EQ(devices[0].model, "SM_A525F");
  EXPECT_EQ(devices[1].state, "offline");
  // When a line has no model: key, the model is the empty string.
  EXPECT_EQ(devices[1].model, "");
}

TEST(PhoneRules, AppListAsTheServerPrintsIt) {
  // The server's layout: a marker, the label padded to 30 columns, the package; a label
  // of 30 or more characters has its package on the next line.
  const std::string listing =
      "[server] INFO: Processing Android apps... (this may take some time)\n"
      "[server] INFO: List of apps:\n"
      " * Settings                       com.android.settings\n"
      " - zoom                           us.zoom.videomeetings\n"
      " - Äpfel                          de.apfel.app\n"
      " - A very long application name here\n"
      "                                  com.example.longname\n"
      " - Release notes for version v1.2\n"
      "                                  com.example.notes\n"
      " - Camera                         com.android.camera2\n"
      " - Camera Old                     com.android.camera2\n"
      " * Browser                        com.android.browser\n"
      " - no package here\n"
      "garbage line com.not.listed\n"
      "-NoSpace com.no.space\n";
  // The expected list also shows the rules. The label "Release notes for version v1.2" is exactly
  // 30 characters, the boundary where the package moves to the next line. A line with no package,
  // and lines without a " * " or " - " marker, are dropped. Two labels for one package keep the
  // later one. An ERROR-only output gives an empty list. "Äpfel" sorts after "zoom".
  auto apps = parseAppList(listing);
  std::vector<std::pair<std::string, std::string>> got;
  // Labels and packages are paired so the whole ordered result is compared at once.
  for (const auto& app : apps) got.emplace_back(app.label, app.package);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"A very long application name here", "com.example.longname"},
      {"Browser", "com.android.browser"},
      {"Camera Old", "com.android.camera2"},  // the last label seen for the package
      {"Release notes for version v1.2", "com.example.notes"},
      {"Settings", "com.android.settings"},
      {"zoom", "us.zoom.videomeetings"},
      {"Äpfel", "de.apfel.app"},
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(parseAppList("[server] ERROR: Could not list apps\n").empty());
}

TEST(PhoneRules, AppListSortIsStableWithoutCase) {
  // "beta" and "BETA" are equal once case is folded, and so are "Alpha" and "alpha". The expected
  // packages show that equal labels keep the order in which the phone listed them, which makes the
  // sort stable.
  auto apps = parseAppList(" - beta   com.b.one\n - Alpha   com.a.one\n - BETA   com.b.two\n - alpha   com.a.two\n");
  std::vector<std::string> packages;
  for (const auto& app : apps) packages.push_back(app.package);
  EXPECT_EQ(packages, (std::vector<std::string>{"com.a.one", "com.a.two", "com.b.one", "com.b.two"}));
}

// Labels are in every script, and case is set aside in all of them; letters that differ
// by more than case (an accent) keep the order of their code points.
TEST(PhoneRules, AppListSortFoldsCaseInEveryScript) {
  // name appears in a failed row's message. listed feeds the parser and sorted is the expected
  // label order.
  struct row {
    const char* name;
    std::vector<std::string> listed;  // labels in the order the phone lists them
    std::vector<std::string> sorted;
  };
  // In the last row, three spellings all fold to "strasse" and keep their listed order. "Strand"
  // sorts first because after "stra" its 'n' comes before 's'.
  const std::vector<row> rows = {
      {"Cyrillic", {"Яндекс", "банк", "Авито"}, {"Авито", "банк", "Яндекс"}},
      {"Greek", {"Ωμέγα", "αλφα", "Βήτα"}, {"αλφα", "Βήτα", "Ωμέγα"}},
      {"accented Latin", {"Örnek", "öde", "Ähre", "äpfel"}, {"Ähre", "äpfel", "öde", "Örnek"}},
      {"an accent is more than case", {"Äpfel", "zoom", "apfel"}, {"apfel", "zoom", "Äpfel"}},
      {"outside the first plane", {"\xF0\x90\x90\x80" "b", "\xF0\x90\x90\xA8" "a"}, {"\xF0\x90\x90\xA8" "a", "\xF0\x90\x90\x80" "b"}},
      {"equal once folded keep their order", {"STRASSE", "Straße", "strasse", "Strand"}, {"Strand", "STRASSE", "Straße", "strasse"}},
  };
  for (const auto& r : rows) {
    std::string listing;
    // Each label gets a distinct package, com.example.app0, app1 and so on, so no row loses a
    // label to the one-label-per-package rule.
    for (std::size_t i = 0; i < r.listed.size(); ++i) listing += " - " + r.listed[i] + "   com.example.app" + std::to_string(i) + "\n";
    std::vector<std::string> labels;
    for (const auto& app : parseAppList(listing)) labels.push_back(app.label);
    EXPECT_EQ(labels, r.sorted) << r.name;
  }
}

TEST(PhoneRules, CaseFoldingCoversFullFolds) {
  struct row {
    std::string a, b;
    bool same;
  };
  // Several rows need full folding, where one character becomes more than one: ß and ẞ to "ss", ﬀ
  // to "ff", and İ to i plus a combining mark. Dotless ı and Ä must stay distinct from i and A.
  const std::vector<row> rows = {
      {"HELLO", "hello", true},
      {"Straße", "STRASSE", true},
      {"ẞ", "ss", true},
      {"ΣΟΦΊΑ", "σοφία", true},
      {"ὈΔΥΣΣΕΎΣ", "ὀδυσσεύς", true},  // the final sigma folds like the others
      {"ǅ", "ǆ", true},                  // title case
      {"Ω", "ω", true},                   // the ohm sign
      {"K", "k", true},                   // the Kelvin sign
      {"ﬀ", "FF", true},
      {"İ", "i\xCC\x87", true},
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", true},  // Deseret
      {"Ä", "A", false},
      {"ı", "i", false},
      {"\xFF", "\xEF\xBF\xBD", true},  // an invalid byte reads as U+FFFD
  };
  for (const auto& r : rows) {
    // Folded strings compare equal exactly when the row says they are the same.
    EXPECT_EQ(caseFolded(r.a) == caseFolded(r.b), r.same) << r.a << " / " << r.b;
    // lessFolded never reports a before b and b before a together, which the sort needs to be a
    // strict ordering.
    EXPECT_FALSE(lessFolded(r.a, r.b) && lessFolded(r.b, r.a)) << r.a;
  }
}

TEST(PhoneRules, IconLinesAndPngCheck) {
  const std::string png = "iVBORw0KGgoAAAANSUhEUg==";
  // A kept line has three tab-separated fields starting with PHONE_ICON or PHONE_ICON_ERROR, and
  // its trailing CR is dropped. Lines with two fields, four fields, or another marker are skipped,
  // which leaves three lines.
  auto lines = parseIconLines("PHONE_ICON\tcom.a.b\t" + png + "\r\n" +
                              "PHONE_ICON_ERROR\tcontext\tno context\n"
                              "PHONE_ICON\tcom.a.c\n"
                              "PHONE_ICON\tcom.a.d\tx\ty\n"
                              "OTHER\tcom.a.e\tz\n"
                              "PHONE_ICON_ERROR\tcom.a.f\tmissing icon\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_FALSE(lines[0].isError);
  EXPECT_EQ(lines[0].package, "com.a.b");
  EXPECT_EQ(lines[0].value, png);
  EXPECT_TRUE(lines[1].isError);
  // For an error line, the package field holds whatever the second field says, such as "context",
  // not a package name.
  EXPECT_EQ(lines[1].package, "context");
  EXPECT_EQ(lines[2].value, "missing icon");

  // An icon must be Base64 with the PNG prefix, correct padding, no white space, and must not be
  // empty.
  EXPECT_TRUE(acceptableIcon(png));
  EXPECT_FALSE(acceptableIcon("R0lGODlhLW5vdC1wbmc=")) << "a GIF";
  EXPECT_FALSE(acceptableIcon("iVBORw0KGgo!AAANSUhEUg==")) << "not Base64";
  EXPECT_FALSE(acceptableIcon("iVBORw0KGgoAAAANSUhEUg=")) << "broken padding";
  EXPECT_FALSE(acceptableIcon("iVBORw0KGgoAAAAN SUhEUg==")) << "white space";
  EXPECT_FALSE(acceptableIcon(""));
  const std::string unpadded = "iVBORw0KGgoAAAANSUhEUgAA";
  // The 24-character prefix plus 99976 'A' gives 100000 characters, which passes. 100004 is still
  // a multiple of four and valid Base64, so it fails only because of its length.
  EXPECT_TRUE(acceptableIcon(unpadded + std::string(100000 - unpadded.size(), 'A'))) << "100000 characters";
  EXPECT_FALSE(acceptableIcon(unpadded + std::string(100004 - unpadded.size(), 'A'))) << "over 100000 characters";
}

TEST(PhoneRules, ApkPathTable) {
  // Paths must be absolute, end in a named .apk, and lie under the app folders of the listed
  // partitions.
  for (const char* good : {"/data/app/~~Zx1=/com.a.b-Q9w==/base.apk", "/system/app/Camera/Camera.apk",
                           "/system_ext/priv-app/X/X.apk", "/product/app/Y@1/Y.apk", "/vendor/app/Z/Z.apk",
                           "/odm/app/A.apk", "/oem/app/B.apk", "/apex/com.android.x/app/C.apk",
                           "/mnt/expand/1234-abcd/app/com.a-1/base.apk", "/data/app/com.a-1/split_config.en.apk"}) {
    EXPECT_TRUE(acceptableApkPath(good)) << good;
  }
  // Refused: /data/data, "..", a .jar, a bare ".apk", a space, shell syntax, a relative path,
  // /sdcard, a trailing ";reboot" and a trailing newline.
  for (std::string bad : {"/data/data/com.a/base.apk", "/data/app/../data/x.apk", "/system/app/x.jar",
                          "/system/.apk", "/system/app/x y.apk", "/system/app/$(reboot).apk", "system/app/x.apk",
                          "/sdcard/x.apk", "/system/app/x.apk;reboot", "/system/app/x.apk\n"}) {
    EXPECT_FALSE(acceptableApkPath(bad)) << bad;
  }
  // "/system/" is 8 characters. 8 + 588 + 4 = 600 passes, and 8 + 589 + 4 = 601 is refused.
  EXPECT_TRUE(acceptableApkPath("/system/" + std::string(592 - 4, 'a') + ".apk"));
  EXPECT_FALSE(acceptableApkPath("/system/" + std::string(593 - 4, 'a') + ".apk")) << "601 characters";

  std::string output;
  // The output holds split_0 to split_8, then base.apk, a repeated split_0, a line without the
  // "package:" prefix, and a path under /data/local/tmp.
  for (int i = 0; i < 9; ++i) output += "package:/data/app/com.a-1/split_" + std::to_string(i) + ".apk\n";
  output += "package:/data/app/com.a-1/base.apk\npackage:/data/app/com.a-1/split_0.apk\n";
  output += "/data/app/com.a-1/no_prefix.apk\npackage:/data/local/tmp/evil.apk\n";
  auto paths = acceptedApkPaths(output);
  // The result has 8 paths, with base.apk first and then split_0 to split_6. So the base is moved
  // to the front, the duplicate and refused lines are dropped, and the list is cut at 8.
  ASSERT_EQ(paths.size(), 8u);
  EXPECT_EQ(paths[0], "/data/app/com.a-1/base.apk");
  EXPECT_EQ(paths[1], "/data/app/com.a-1/split_0.apk");
  EXPECT_EQ(paths[7], "/data/app/com.a-1/split_6.apk");
}

TEST(PhoneRules, BatteryTable) {
  struct row {
    const char* what;
    std::string output;
    std::optional<int> level;
    bool charging;
  };
  // The lambda builds dumpsys-style text where the status, level and scale lines sit among
  // unrelated lines.
  auto dump = [](const std::string& level, const std::string& scale, const std::string& status) {
    return "Current Battery Service state:\n  AC powered: false\n  status: " + status + "\n  level: " + level +
           "\n  scale: " + scale + "\n  Charge counter: 2900000\n";
  };
  // The level is level × 100 / scale, rounded half to even: 2/3 gives 66.67, which rounds to 67,
  // and 1/8 gives 12.5, which rounds to 12. Scale must be 1 to 10000 and level 0 to scale.
  // Statuses 2 and 5 count as charging, even when the level is refused, as the "scale zero" row
  // shows.
  const std::vector<row> rows = {
      {"plain", dump("85", "100", "3"), 85, false},
      {"charging", dump("40", "100", "2"), 40, true},
      {"full", dump("100", "100", "5"), 100, true},
      {"other scale", dump("150", "200", "4"), 75, false},
      {"rounded", dump("2", "3", "1"), 67, false},
      {"half to even", dump("1", "8", "1"), 12, false},
      {"empty", dump("0", "100", "1"), 0, false},
      {"largest scale", dump("5000", "10000", "1"), 50, false},
      {"scale zero", dump("50", "0", "2"), std::nullopt, true},
      {"scale too large", dump("50", "10001", "1"), std::nullopt, false},
      {"negative scale", dump("50", "-100", "1"), std::nullopt, false},
      {"level over scale", dump("101", "100", "1"), std::nullopt, false},
      {"negative level", dump("-1", "100", "1"), std::nullopt, false},
      {"not a number", dump("abc", "100", "x"), std::nullopt, false},
      {"nothing", "", std::nullopt, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto reading = parseBattery(r.output);
    EXPECT_EQ(reading.level, r.level);
    EXPECT_EQ(reading.charging, r.charging);
  }
}

TEST(PhoneRules, PairedReports) {
  // The phrase is found anywhere in the output, without regard to case.
  EXPECT_TRUE(reportsPaired("Enter pairing code: Successfully paired to 192.168.1.65:41234 [guid=adb-X]"));
  EXPECT_TRUE(reportsPaired("SUCCESSFULLY PAIRED"));
  // reportsPaired accepts "unsuccessfully paired" because it matches a substring.
  // reportsPairedWord is the check that refuses it.
  EXPECT_TRUE(reportsPaired("unsuccessfully paired"));
  EXPECT_FALSE(reportsPaired("Failed: Wrong password or connection was dropped."));
  // adb's own failure that quotes the success phrase.
  for (const char* failed : {"Enter pairing code: Failed: Successfully paired but server returned unknown response=",
                             "failed: successfully paired but server returned unknown response=x"}) {
    EXPECT_FALSE(reportsPaired(failed)) << failed;
    EXPECT_FALSE(reportsPairedWord(failed)) << failed;
  }

  EXPECT_TRUE(reportsPairedWord("Successfully paired to 192.168.1.65:41234"));
  EXPECT_TRUE(reportsPairedWord("successfully paired"));
  EXPECT_FALSE(reportsPairedWord("Unsuccessfully paired"));
  // Word boundaries apply on both sides: a letter before the phrase or an underscore after it
  // stops the match.
  EXPECT_FALSE(reportsPairedWord("Successfully paired_not"));
}

}  // namespace
}  // namespace oxae
