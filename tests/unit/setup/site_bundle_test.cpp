// The site bundle (hashes, types, the zipped executable, the downloads index) and its
// upload through asset-upload sessions against a scripted HTTPS server on loopback.

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/json.h"
#include "setup/site_bundle.h"
#include "tests/support/https_test_server.h"

namespace oxae {
namespace {

using testing::httpsTestServer;
using testing::recordedRequest;
using testing::scriptedReply;

constexpr const char* script = "console.log(1);\n";

// Produces deterministic bytes from a 64-bit xorshift state using shifts of 13, 7 and 17. Each
// output byte is bits 24 to 31 of the state after one step, so the same size and seed always give
// the same string. The archive, APK and executable fixtures can therefore be rebuilt exactly from
// their seeds.
std::string pseudoRandom(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  // Setting the low bit keeps the state nonzero even for seed 0. A zero xorshift state stays zero
  // forever and would yield only zero bytes. For example, seed 6 starts from state 7.
  std::uint64_t state = seed | 1;
  for (char& c : out) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state >> 24);
  }
  return out;
}

// Hashes computed outside the program: the first 32 hex characters of
//   printf '%s' "$(printf 'console.log(1);\n' | base64 -w0)EXT" | sha256sum
TEST(AssetEntry, HashAndTypeFollowTheExtensionOfTheLastSegment) {
  // Each row holds a path, the expected 32-hex-character entry hash and the expected Content-Type.
  struct row {
    const char* name;
    const char* hash;
    const char* type;
  };
  // Rows with the same last segment share a hash: "LICENSE", "dir.v2/LICENSE" and the assetlinks
  // paths with and without a leading slash. The dot in "dir.v2" therefore plays no part.
  // "VIEWER.JS" gets a different hash from "viewer.js" and falls back to octet-stream, so
  // extensions are matched and hashed by exact case.
  const row rows[] = {
      {"viewer.js", "b9ae4433907137348e05cbc543c99cfa", "text/javascript; charset=utf-8"},
      {"style.css", "9b01e4024bb30491d1f264ff2d8a3421", "text/css; charset=utf-8"},
      {"LICENSE", "8402887a5c29e89fe59f240b6f75b6bd", "application/octet-stream"},
      {"dir.v2/LICENSE", "8402887a5c29e89fe59f240b6f75b6bd", "application/octet-stream"},
      {"qr-decoder.LICENSE.txt", "9a7b90cc6369e59e580e01dcfdbdb0f0", "application/octet-stream"},
      {"VIEWER.JS", "b032d08cdbfa516c609abda9431d94a8", "application/octet-stream"},
      {".well-known/assetlinks.json", "c839190b7620e96251f6c04f14bd4bde", "application/json"},
      {"/.well-known/assetlinks.json", "c839190b7620e96251f6c04f14bd4bde", "application/json"},
      {"Oxa-bridge.zip", "f954188edc726e2538b3bdbf06c7f1d4", "application/octet-stream"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Data is kept exactly as given. Only Hash and Type depend on the name.
    uploadAsset entry = assetEntry(r.name, script);
    EXPECT_EQ(entry.Data, script);
    EXPECT_EQ(entry.Hash, r.hash);
    EXPECT_EQ(entry.Type, r.type);
  }

  // These names only check Type, with a one-byte body. "archive.tar.gz" is judged by its last
  // extension only, "page.HTML" fails the case-sensitive match, and a trailing dot leaves an empty
  // extension. All three fall back to octet-stream.
  const std::pair<const char*, const char*> types[] = {
      {"index.html", "text/html; charset=utf-8"}, {"logo.svg", "image/svg+xml"},
      {"developer-logo.jpg", "image/jpeg"},       {"photo.jpeg", "image/jpeg"},
      {"Oxa.apk", "application/vnd.android.package-archive"},
      {"page.HTML", "application/octet-stream"},  {"archive.tar.gz", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
  };
  for (const auto& [name, type] : types) EXPECT_EQ(assetEntry(name, "x").Type, type) << name;
}

TEST(DownloadsIndex, IsCompactAndSortedAtEveryLevel) {
  // The APK entry comes first and the ZIP entry second. The output has no whitespace and sorted
  // keys at both levels. sha256 is the full 64-hex digest of Data, not the shorter entry hash, and
  // sizeBytes counts raw bytes: 3 for "abc", 0 for the empty ZIP body. The version strings come
  // out fixed whatever the inputs are.
  EXPECT_EQ(downloadsIndex(assetEntry("Oxa.apk", "abc"), assetEntry("Oxa-bridge.zip", "")),
            R"({"android":{"file":"/downloads/Oxa.apk",)"
            R"("sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad","sizeBytes":3,)"
            R"("version":"1.0-rc4"},"websiteVersion":"1.3-rc8","windows":{"file":"/downloads/Oxa-bridge.zip",)"
            R"("sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","sizeBytes":0,)"
            R"("version":"1.0-rc20"}})");
}

// ---- the zipped executable ----

struct zipEntryInfo {
  // Left at 0 when the archive fails to open, so the entry-count check fails instead of crashing.
  zip_int64_t entries = 0;
  std::string name;
  std::uint16_t method = 0;
  std::string content;
  // -1 marks "never read". It is only replaced once entry 0 could be stat'ed, so a missing entry
  // cannot pass the later checks against 0.
  int localExtraFields = -1;
  int centralExtraFields = -1;
};

// Opens archive bytes from memory with ZIP_CHECKCONS, which makes libzip check that the local
// headers and the central directory agree. Only entry 0 is read: its name, method, uncompressed
// content and extra-field counts. Failures are reported as test failures, and the partly filled
// info is returned so the caller's checks fail cleanly.
zipEntryInfo openZip(const std::string& bytes) {
  zipEntryInfo info;
  zip_error_t failure;
  zip_error_init(&failure);
  // A freep argument of 0 means libzip does not take the string's buffer. The bytes must stay
  // alive until zip_discard below, which holds because the caller keeps them.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &failure);
  EXPECT_NE(source, nullptr);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &failure);
  EXPECT_NE(archive, nullptr) << zip_error_strerror(&failure);
  zip_error_fini(&failure);
  // Until zip_open_from_source succeeds, the source is still owned here and must be freed. After
  // that, the archive owns it.
  if (!archive) {
    zip_source_free(source);
    return info;
  }
  info.entries = zip_get_num_entries(archive, 0);
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, 0, 0, &stat) == 0) {
    info.name = stat.name;
    info.method = stat.comp_method;
    // Sized to the uncompressed size first, so that zip_fread can write straight into the string's
    // buffer and a short read shows up as a count mismatch.
    info.content.resize(stat.size);
    zip_file_t* file = zip_fopen_index(archive, 0, 0);
    EXPECT_NE(file, nullptr);
    if (file) {
      EXPECT_EQ(zip_fread(file, info.content.data(), stat.size), static_cast<zip_int64_t>(stat.size));
      zip_fclose(file);
    }
    // The local header and the central directory are counted separately, because an archive can
    // carry extra fields in one and not the other.
    info.localExtraFields = zip_file_extra_fields_count(archive, 0, ZIP_FL_LOCAL);
    info.centralExtraFields = zip_file_extra_fields_count(archive, 0, ZIP_FL_CENTRAL);
  }
  zip_discard(archive);  // also frees the source
  return info;
}

// Reads a little-endian 16-bit value at offset at, for example bytes 0x50 0x4b give 0x4b50. The
// return type is 32 bits so le32 can shift the high half by 16.
std::uint32_t le16(const std::string& bytes, std::size_t at) {
  return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8;
}
// Joins two 16-bit halves, low first. The local header signature bytes "PK\3\4" read as
// 0x04034b50.
std::uint32_t le32(const std::string& bytes, std::size_t at) { return le16(bytes, at) | le16(bytes, at + 2) << 16; }

TEST(ZipExecutable, HoldsOneDeflatedEntryWithoutTimeOrExtraFields) {
  // A compressible image and an incompressible one: both stay Deflate.
  for (const std::string& executable : {std::string(200000, 'M') + "Z", pseudoRandom(300000, 7)}) {
    auto archive = zipExecutable(executable);
    ASSERT_TRUE(archive) << archive.error().text;

    zipEntryInfo info = openZip(*archive);
    EXPECT_EQ(info.entries, 1);
    EXPECT_EQ(info.name, "Oxae-bridge.exe");
    EXPECT_EQ(info.method, ZIP_CM_DEFLATE);
    EXPECT_EQ(info.method, 8);
    EXPECT_TRUE(info.content == executable);
    EXPECT_EQ(info.localExtraFields, 0);
    EXPECT_EQ(info.centralExtraFields, 0);

    // The headers themselves: no modification time or date, no extra field bytes.
    const std::string& bytes = *archive;
    // These offsets follow the ZIP local file header: method at 8, modification time and date at
    // 10 to 13, name length at 26, extra length at 28, and the name itself at 30.
    ASSERT_EQ(le32(bytes, 0), 0x04034b50u);
    EXPECT_EQ(le16(bytes, 8), 8u);    // method
    EXPECT_EQ(le32(bytes, 10), 0u);   // time and date
    EXPECT_EQ(le16(bytes, 26), 15u);  // name length
    EXPECT_EQ(le16(bytes, 28), 0u);   // extra length
    EXPECT_EQ(bytes.substr(30, 15), "Oxae-bridge.exe");
    // With no archive comment, the end-of-central-directory record is exactly 22 bytes, so it
    // starts 22 bytes before the end. Its offset 10 holds the total entry count and offset 16 the
    // start of the central directory.
    const std::size_t end = bytes.size() - 22;
    ASSERT_EQ(le32(bytes, end), 0x06054b50u);
    EXPECT_EQ(le16(bytes, end + 10), 1u);  // entries
    const std::size_t central = le32(bytes, end + 16);
    ASSERT_EQ(le32(bytes, central), 0x02014b50u);
    // In the central directory header, time and date sit at 12, extra length at 30 and comment
    // length at 32. All must be zero.
    EXPECT_EQ(le32(bytes, central + 12), 0u);  // time and date
    EXPECT_EQ(le16(bytes, central + 30), 0u);  // extra length
    EXPECT_EQ(le16(bytes, central + 32), 0u);  // comment length

    // A second run must give identical bytes. The zero time and date fields keep the clock out of
    // the archive.
    auto again = zipExecutable(executable);
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again == *archive) << "the same executable must give the same archive";
  }
}

// ---- the whole bundle ----

constexpr const char* siteText = "Halaman website tidak lengkap dalam EXE";
// The error texts assets() returns are compared whole, so any change to the wording must be made
// here as well.
constexpr const char* exeText = "EXE tidak dapat disiapkan untuk unduhan website";
constexpr const char* apkText = "APK tidak lengkap di dalam EXE";
constexpr const char* apkTooLargeText = "APK melebihi batas 25 MiB per berkas di Cloudflare";
// The mirror origin passed to assets() and withMirrorOrigin() throughout the bundle tests.
constexpr const char* mirror = "https://mirror.test";

std::string pageWith(const std::string& origin) {
  // Builds a page with exactly one mirror-origin meta tag and inserts the origin unescaped. The
  // escaping test therefore passes already-escaped text to compare against.
  return "<!doctype html>\n<meta name=\"corvane-mirror-origin\" content=\"" + origin + "\">\n<title>t</title>\n";
}

TEST(WithMirrorOrigin, WritesTheOriginIntoTheOneTag) {
  // Only the content attribute's value changes. The rest of the page must come back byte for byte.
  auto written = withMirrorOrigin(pageWith("https://corvane.oxae.id"), "https://127.0.0.1:8443");
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(*written, pageWith("https://127.0.0.1:8443"));
  // An attribute value, whatever the origin holds.
  auto escaped = withMirrorOrigin(pageWith(""), R"(https://a"b<c>&d)");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(*escaped, pageWith("https://a&quot;b&lt;c&gt;&amp;d"));

  // Three refused pages: one with no tag, one with two tags (from joining two pages), and one
  // whose content value has no closing quote.
  for (const std::string& page : {std::string("<!doctype html><title>no tag</title>"), pageWith("x") + pageWith("y"),
                                  std::string(R"(<meta name="corvane-mirror-origin" content="unterminated)")}) {
    SCOPED_TRACE(page);
    EXPECT_FALSE(withMirrorOrigin(page, mirror));
  }
}

// Stands in for the embedded files and the running executable. reads records every path asked for,
// in order, so tests can check both the order and that nothing extra was read.
struct fakeSources {
  std::map<std::string, std::string> files;
  std::optional<std::string> executable;
  std::vector<std::string> reads;

  fakeSources() {
    // Every name in siteFileNames gets its own body under setup/public/. index.html is then
    // replaced by a page carrying the origin tag, because assets() refuses a page without it.
    for (std::string_view name : siteFileNames) files["setup/public/" + std::string(name)] = "body of " + std::string(name);
    files["setup/public/index.html"] = pageWith("https://corvane.oxae.id");
    // 4000 and 5000 bytes sit above the 1000-byte minimum that RefusesMissingOrUnfitSources finds
    // for both the APK and the executable.
    files["setup/Oxa.apk"] = pseudoRandom(4000, 3);
    executable = pseudoRandom(5000, 5);
  }

  // Both callbacks capture this and look things up at call time. The client must not outlive this
  // object, and it sees whatever files and executable hold when assets() runs.
  cloudflareClient client() {
    cloudflareClient c;
    c.read = [this](const std::string& path) -> result<std::string> {
      reads.push_back(path);
      auto found = files.find(path);
      if (found == files.end()) return fail("no such file");
      return found->second;
    };
    c.self = [this]() -> result<std::string> {
      if (!executable) return fail("no image");
      return *executable;
    };
    return c;
  }
};

TEST(Assets, BuildsTheSiteAndTheDownloads) {
  fakeSources sources;
  const std::string executable = *sources.executable;
  const std::string apk = sources.files["setup/Oxa.apk"];
  // The executable comes from self, not read, so expectedReads lists only the site files in
  // siteFileNames order followed by the APK.
  auto bundle = assets(sources.client(), mirror);
  ASSERT_TRUE(bundle) << bundle.error().text;

  std::vector<std::string> expectedReads;
  // The keys are the site paths with a leading slash plus the three download keys. Sorting them
  // before comparing means the bundle is expected to iterate in key order.
  std::vector<std::string> expectedKeys = {"/downloads.json", "/downloads/Oxa-bridge.zip", "/downloads/Oxa.apk"};
  for (std::string_view name : siteFileNames) {
    expectedReads.push_back("setup/public/" + std::string(name));
    expectedKeys.push_back("/" + std::string(name));
  }
  expectedReads.push_back("setup/Oxa.apk");
  EXPECT_EQ(sources.reads, expectedReads);
  std::vector<std::string> keys;
  for (const auto& [path, entry] : *bundle) keys.push_back(path);
  std::sort(expectedKeys.begin(), expectedKeys.end());
  EXPECT_EQ(keys, expectedKeys);
  // Three download keys plus one per site file, so siteFileNames is expected to hold 19 names.
  EXPECT_EQ(keys.size(), 22u);

  // The page names this bridge's mirror-site origin; every other file is as embedded.
  EXPECT_EQ(bundle->at("/index.html").Data, pageWith(mirror));
  // The hash is taken over the rewritten page, so it follows the mirror origin rather than the
  // embedded copy.
  EXPECT_EQ(bundle->at("/index.html").Hash, assetEntry("index.html", pageWith(mirror)).Hash);
  const uploadAsset& links = bundle->at("/.well-known/assetlinks.json");
  EXPECT_EQ(links.Data, "body of .well-known/assetlinks.json");
  EXPECT_EQ(links.Type, "application/json");
  // Since the hash depends only on the last segment, a bare "assetlinks.json" gives the same hash
  // as the full path.
  EXPECT_EQ(links.Hash, assetEntry("assetlinks.json", links.Data).Hash);
  EXPECT_EQ(bundle->at("/qr-decoder.LICENSE.txt").Type, "application/octet-stream");

  const uploadAsset& zip = bundle->at("/downloads/Oxa-bridge.zip");
  EXPECT_EQ(zip.Type, "application/octet-stream");
  EXPECT_TRUE(openZip(zip.Data).content == executable);
  const uploadAsset& android = bundle->at("/downloads/Oxa.apk");
  EXPECT_TRUE(android.Data == apk);
  EXPECT_EQ(android.Type, "application/vnd.android.package-archive");

  const uploadAsset& index = bundle->at("/downloads.json");
  EXPECT_EQ(index.Type, "application/json");
  // The index is built from the bytes actually bundled. sizeBytes 4000 is the APK from
  // pseudoRandom(4000, 3), and the ZIP's size and digest come from the archive built above.
  EXPECT_EQ(index.Data, R"({"android":{"file":"/downloads/Oxa.apk","sha256":")" + sha256Hex(apk) +
                            R"(","sizeBytes":4000,"version":"1.0-rc4"},"websiteVersion":"1.3-rc8",)" +
                            R"("windows":{"file":"/downloads/Oxa-bridge.zip","sha256":")" + sha256Hex(zip.Data) +
                            R"(","sizeBytes":)" + std::to_string(zip.Data.size()) + R"(,"version":"1.0-rc20"}})");
}

TEST(Assets, RefusesMissingOrUnfitSources) {
  struct row {
    const char* what;
    std::function<void(fakeSources&)> change;
    const char* text;  // nullptr: accepted
  };
  // The rows pin the limits: the executable is accepted from 1000 bytes up to 64 MiB, and the APK
  // from 1000 bytes up to exactly 25 MiB. A page without the origin tag gets the same text as a
  // missing site file.
  const row rows[] = {
      {"a site file missing", [](fakeSources& s) { s.files.erase("setup/public/.well-known/assetlinks.json"); },
       siteText},
      {"the executable unreadable", [](fakeSources& s) { s.executable.reset(); }, exeText},
      {"an executable of 999 bytes", [](fakeSources& s) { s.executable = std::string(999, 'x'); }, exeText},
      {"an executable of 64 MiB + 1", [](fakeSources& s) { s.executable = std::string(64 * 1024 * 1024 + 1, 'x'); },
       exeText},
      {"an executable of 1000 bytes", [](fakeSources& s) { s.executable = std::string(1000, 'x'); }, nullptr},
      {"no APK", [](fakeSources& s) { s.files.erase("setup/Oxa.apk"); }, apkText},
      {"an APK of 999 bytes", [](fakeSources& s) { s.files["setup/Oxa.apk"] = std::string(999, 'a'); }, apkText},
      {"an APK of 1000 bytes", [](fakeSources& s) { s.files["setup/Oxa.apk"] = std::string(1000, 'a'); }, nullptr},
      // Cloudflare would refuse it halfway through the upload.
      {"an APK of 25 MiB + 1",
       [](fakeSources& s) { s.files["setup/Oxa.apk"] = std::string(25 * 1024 * 1024 + 1, 'a'); }, apkTooLargeText},
      {"an APK of 25 MiB", [](fakeSources& s) { s.files["setup/Oxa.apk"] = std::string(25 * 1024 * 1024, 'a'); },
       nullptr},
      {"a page without the origin tag",
       [](fakeSources& s) { s.files["setup/public/index.html"] = "<!doctype html><title>t</title>"; }, siteText},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row builds fresh sources, so one row's change never carries into the next.
    fakeSources sources;
    r.change(sources);
    auto bundle = assets(sources.client(), mirror);
    if (r.text) {
      ASSERT_FALSE(bundle);
      EXPECT_EQ(bundle.error().text, r.text);
    } else {
      EXPECT_TRUE(bundle) << bundle.error().text;
    }
  }
}

TEST(Assets, RefusesAZipAboveTheStaticFileLimit) {
  fakeSources sources;
  // Incompressible, so the archive is a little larger than the image.
  sources.executable = pseudoRandom(25 * 1024 * 1024, 11);
  auto bundle = assets(sources.client(), mirror);
  ASSERT_FALSE(bundle);
  EXPECT_EQ(bundle.error().text, "ZIP EXE melebihi batas Pages 25 MiB");
}

// Only used inside the #ifdef blocks below, hence maybe_unused. A file that cannot be opened reads
// as an empty string.
[[maybe_unused]] std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The embedded setup bundle as the build made it: the Android app is there exactly when
// the build was given one. (The test binary itself is too large to stand in for the
// bridge, so the executable is a small fake.)
TEST(Assets, UseTheEmbeddedSiteAndApp) {
  // Default settings give the client that reads the embedded files. Only self is replaced, with
  // 5000 pseudo-random bytes, to pass the 1000-byte minimum.
  cloudflareClient client = newCloudflareClient(settings{});
  client.self = [] { return result<std::string>(pseudoRandom(5000, 13)); };
  // Whether the APK is embedded depends on the OXAE_ANDROID_APK build define, and the read is
  // expected to fail without it.
  auto apk = client.read("setup/Oxa.apk");
#ifdef OXAE_ANDROID_APK
  ASSERT_TRUE(apk) << apk.error().text;
  EXPECT_TRUE(*apk == readWhole(OXAE_ANDROID_APK));
#else
  EXPECT_FALSE(apk);
#endif
#ifdef OXAE_SITE_FOLDER
  auto bundle = assets(client, mirror);
#ifdef OXAE_ANDROID_APK
  ASSERT_TRUE(bundle) << bundle.error().text;
  EXPECT_TRUE(bundle->at("/downloads/Oxa.apk").Data == *apk);
  for (std::string_view name : siteFileNames) {
    std::string staged = readWhole(OXAE_SITE_FOLDER "/" + std::string(name));
    // The staged index.html is compared after the same rewrite. If the staged page has no tag,
    // value_or puts in a text that cannot match, so the comparison fails instead of throwing.
    if (name == "index.html") staged = withMirrorOrigin(staged, mirror).value_or("the staged page has no origin tag");
    EXPECT_TRUE(bundle->at("/" + std::string(name)).Data == staged) << name;
  }
#else
  // With the site but no APK, assets() still fails, with the APK text, so the APK is required for
  // a bundle.
  ASSERT_FALSE(bundle);
  EXPECT_EQ(bundle.error().text, apkText);
#endif
#endif
}

// ---- multipart bodies ----

struct parsedPart {
  // Header lines without their CRLF, in the order they were written.
  std::vector<std::string> headers;
  std::string body;
};

// Splits a multipart body by its boundary; fails the test on anything malformed.
std::vector<parsedPart> parseMultipart(const std::string& body, const std::string& boundary) {
  std::vector<parsedPart> parts;
  const std::string delimiter = "--" + boundary;
  std::size_t at = body.find(delimiter);
  EXPECT_EQ(at, 0u) << "a body starts with its first delimiter";
  while (at != std::string::npos) {
    at += delimiter.size();
    if (body.compare(at, 4, "--\r\n") == 0) {
      EXPECT_EQ(at + 4, body.size()) << "nothing after the closing delimiter";
      return parts;
    }
    EXPECT_EQ(body.compare(at, 2, "\r\n"), 0);
    at += 2;
    const std::size_t headersEnd = body.find("\r\n\r\n", at);
    if (headersEnd == std::string::npos) break;
    parsedPart part;
    for (std::size_t line = at; line < headersEnd;) {
      std::size_t next = body.find("\r\n", line);
      // The last header line has no CRLF of its own before the blank line, so it is clamped to
      // headersEnd.
      if (next == std::string::npos || next > headersEnd) next = headersEnd;
      part.headers.push_back(body.substr(line, next - line));
      line = next + 2;
    }
    // Searching for the CRLF plus the delimiter, not the delimiter alone, so boundary text inside
    // a body that is not at a line start does not split it.
    const std::size_t next = body.find("\r\n" + delimiter, headersEnd + 4);
    if (next == std::string::npos) break;
    part.body = body.substr(headersEnd + 4, next - headersEnd - 4);
    parts.push_back(std::move(part));
    // Skips the CRLF so that at points at the delimiter, which the loop head then steps over.
    at = next + 2;
  }
  ADD_FAILURE() << "the body has no closing delimiter";
  return parts;
}

TEST(Multipart, WritesPartsWithAndWithoutFileName) {
  auto writer = multipartWriter::create();
  ASSERT_TRUE(writer);
  auto other = multipartWriter::create();
  ASSERT_TRUE(other);
  // Two writers must not share a boundary.
  EXPECT_NE(writer->boundary(), other->boundary()) << "each body has its own boundary";
  EXPECT_EQ(writer->contentType(), "multipart/form-data; boundary=" + writer->boundary());

  // An empty file name means no filename parameter in Content-Disposition, as the first part's
  // headers show.
  ASSERT_TRUE(multipartPart(*writer, "metadata", "", "application/json", R"({"a":1})"));
  // The trailing CRLF must come back unchanged, which checks that the writer puts its own CRLF
  // before the next delimiter.
  ASSERT_TRUE(multipartPart(*writer, "worker.mjs", "worker.mjs", "application/javascript+module", "export {}\r\n"));
  const std::string body = writer->close();
  auto parts = parseMultipart(body, writer->boundary());
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].headers, (std::vector<std::string>{R"(Content-Disposition: form-data; name="metadata")",
                                                         "Content-Type: application/json"}));
  EXPECT_EQ(parts[0].body, R"({"a":1})");
  EXPECT_EQ(parts[1].headers,
            (std::vector<std::string>{R"(Content-Disposition: form-data; name="worker.mjs"; filename="worker.mjs")",
                                      "Content-Type: application/javascript+module"}));
  EXPECT_EQ(parts[1].body, "export {}\r\n");

  EXPECT_FALSE(multipartPart(*writer, "late", "", "text/plain", "x")) << "a closed body takes no more parts";
}

TEST(Multipart, RefusesNamesThatWouldBreakTheHeader) {
  // Quotes, CR/LF and tabs in either name are refused, including a file name that tries to add a
  // second name parameter. Each case uses a fresh writer, so each refusal is checked on its own.
  for (const auto& [field, file] : std::vector<std::pair<std::string, std::string>>{
           {"a\"b", ""}, {"ok", "x\"; name=\"y"}, {"line\r\nX-Injected: 1", ""}, {"ok", "tab\there"}}) {
    auto writer = multipartWriter::create();
    ASSERT_TRUE(writer);
    EXPECT_FALSE(multipartPart(*writer, field, file, "text/plain", "x")) << field << " / " << file;
  }
  auto writer = multipartWriter::create();
  ASSERT_TRUE(writer);
  // A content type with CRLF is refused as well.
  EXPECT_FALSE(multipartPart(*writer, "f", "", "text/plain\r\nX-Injected: 1", "x"));
}

// ---- the upload ----

constexpr const char* accountID = "0123456789abcdef0123456789abcdef";
constexpr const char* apiToken = "api-token-0123456789";
constexpr const char* workerName = "my-site";

// Wraps a result object in the success envelope the client expects from the API.
std::string envelope(const std::string& resultJSON) {
  return R"({"success":true,"errors":[],"messages":[],"result":)" + resultJSON + "}";
}

// Gives a JSON array of hash arrays, one inner array per bucket.
std::string bucketsJSON(const std::vector<std::vector<std::string>>& buckets) {
  orderedJson list = orderedJson::array();
  for (const auto& bucket : buckets) list.push_back(bucket);
  return writeJSON(list);
}

class UploadAssets : public ::testing::Test {
 protected:
  UploadAssets() {
    bundle["/index.html"] = assetEntry("index.html", "<!doctype html><title>x</title>");
    bundle["/viewer.js"] = assetEntry("viewer.js", script);
    bundle["/copy.js"] = assetEntry("copy.js", script);  // same content and extension: same hash
    bundle["/downloads/Oxa.apk"] = assetEntry("Oxa.apk", pseudoRandom(3000, 9));
    input.AccountID = accountID;
    input.APIToken = apiToken;
    input.WorkerName = workerName;
    input.Publish = true;
    settings config;
    config.cloudflareApiBase = server.origin() + "/client/v4";
    config.turnApiBase = server.origin() + "/v1";
    config.caFile = server.caFile();
    client = newCloudflareClient(config);
  }

  std::string hashOf(const std::string& path) const { return bundle.at(path).Hash; }

  // The session answers with these buckets; upload i answers with jwts[i] (empty: no jwt).
  void answer(const std::string& sessionJWT, const std::vector<std::vector<std::string>>& buckets,
              std::vector<std::string> jwts) {
    // The request handler is copied and is not mutable, so the count lives behind a shared
    // pointer. Each call to answer() starts a new counter, which lets one test run several
    // sessions in a row.
    auto counter = std::make_shared<std::size_t>(0);
    server.setScript([=](const recordedRequest& request) {
      if (request.target.ends_with("/assets-upload-session")) {
        return scriptedReply{
            200, {}, envelope(R"({"jwt":")" + sessionJWT + R"(","buckets":)" + bucketsJSON(buckets) + "}"), false};
      }
      // Upload replies are numbered in arrival order, so jwts[i] answers the i-th bucket. Any
      // reply past the end of jwts carries no token.
      const std::size_t i = (*counter)++;
      const std::string jwt = i < jwts.size() ? jwts[i] : "";
      return scriptedReply{200, {}, envelope(jwt.empty() ? "{}" : R"({"jwt":")" + jwt + R"("})"), false};
    });
  }

  // Keeps only requests to the asset upload endpoint, leaving out the session request.
  std::vector<recordedRequest> uploads() const {
    std::vector<recordedRequest> out;
    for (const auto& request : server.requests()) {
      if (request.target.find("/workers/assets/upload") != std::string::npos) out.push_back(request);
    }
    return out;
  }

  result<std::string> run() { return uploadAssets(client, context::background(), bundle, input); }

  httpsTestServer server;
  cloudflareClient client;
  siteBundle bundle;
  setupInput input;
};

TEST_F(UploadAssets, NothingToSendCompletesWithTheSessionToken) {
  // No buckets means nothing to send, so the session's own token is returned as the completion
  // token.
  answer("session-token", {}, {});
  auto token = run();
  ASSERT_TRUE(token) << token.error().text;
  EXPECT_EQ(*token, "session-token");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const recordedRequest& session = requests[0];
  EXPECT_EQ(session.method, "POST");
  EXPECT_EQ(session.target, "/client/v4/accounts/" + std::string(accountID) + "/workers/scripts/" + workerName +
                                "/assets-upload-session");
  EXPECT_EQ(session.header("Authorization"), "Bearer " + std::string(apiToken));
  EXPECT_EQ(session.header("Content-Type"), "application/json");

  auto manifest = parseJSON(session.body);
  ASSERT_TRUE(manifest);
  orderedJson expected = orderedJson::object();
  // The manifest lists every bundle path, copy.js included although its hash repeats, with its
  // hash and its raw size. Both sides are converted to json before they are compared.
  for (const auto& [path, entry] : bundle) {
    expected["manifest"][path] = {{"hash", entry.Hash}, {"size", entry.Data.size()}};
  }
  EXPECT_EQ(json(*manifest), json(expected));
  // 3000 raw bytes. Their Base64 form would be 4000.
  EXPECT_EQ((*manifest)["manifest"]["/downloads/Oxa.apk"]["size"], 3000) << "the size of the bytes, not of Base64";
}

TEST_F(UploadAssets, SendsEachBucketAsBase64PartsUnderTheSessionToken) {
  const std::string apk = hashOf("/downloads/Oxa.apk");
  const std::string js = hashOf("/viewer.js");
  const std::string html = hashOf("/index.html");
  // The first upload gets no token and the second gets "completion".
  answer("session-token", {{apk, js}, {html}}, {"", "completion"});
  auto token = run();
  ASSERT_TRUE(token) << token.error().text;
  EXPECT_EQ(*token, "completion") << "a token on a later bucket completes the upload";

  auto sent = uploads();
  ASSERT_EQ(sent.size(), 2u);
  const std::vector<std::vector<std::string>> expectedHashes = {{apk, js}, {html}};
  std::string firstBoundary;
  for (std::size_t b = 0; b < sent.size(); ++b) {
    const recordedRequest& request = sent[b];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/client/v4/accounts/" + std::string(accountID) + "/workers/assets/upload?base64=true");
    // Uploads are authorised with the session token, not the account API token.
    EXPECT_EQ(request.header("Authorization"), "Bearer session-token");
    const std::string contentType = request.header("Content-Type").value_or("");
    const std::string prefix = "multipart/form-data; boundary=";
    ASSERT_TRUE(contentType.starts_with(prefix)) << contentType;
    const std::string boundary = contentType.substr(prefix.size());
    // Holds the previous request's boundary and starts empty, so each bucket must use a boundary
    // different from the bucket before it.
    EXPECT_NE(boundary, firstBoundary);
    firstBoundary = boundary;

    auto parts = parseMultipart(request.body, boundary);
    ASSERT_EQ(parts.size(), expectedHashes[b].size());
    for (std::size_t p = 0; p < parts.size(); ++p) {
      const std::string& hash = expectedHashes[b][p];
      const uploadAsset* entry = nullptr;
      // Finds the entry by hash. viewer.js and copy.js would both match with the same Data and
      // Type, so either one serves.
      for (const auto& [path, candidate] : bundle) {
        if (candidate.Hash == hash) entry = &candidate;
      }
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(parts[p].headers,
                (std::vector<std::string>{"Content-Disposition: form-data; name=\"" + hash + "\"; filename=\"" + hash +
                                              "\"",
                                          "Content-Type: " + entry->Type}));
      auto decoded = base64Decode(parts[p].body);
      ASSERT_TRUE(decoded);
      EXPECT_TRUE(*decoded == entry->Data);
      // The part body is the exact Base64 text of Data, with no line breaks or other changes.
      EXPECT_EQ(parts[p].body, base64Encode(entry->Data));
    }
  }
}

TEST_F(UploadAssets, TheLastTokenReceivedWinsAndNoneIsAFailure) {
  const std::string js = hashOf("/viewer.js");
  const std::string html = hashOf("/index.html");
  struct row {
    std::vector<std::string> jwts;
    const char* token;  // nullptr: the upload is incomplete
  };
  // Each row runs a new session with two one-hash buckets. The token returned is the last
  // non-empty one, and if both replies lack one the upload counts as incomplete.
  const row rows[] = {
      {{"first", "second"}, "second"},
      {{"first", ""}, "first"},
      {{"", "second"}, "second"},
      {{"", ""}, nullptr},
  };
  for (const row& r : rows) {
    answer("session-token", {{js}, {html}}, r.jwts);
    auto token = run();
    if (r.token) {
      ASSERT_TRUE(token) << token.error().text;
      EXPECT_EQ(*token, r.token);
    } else {
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error().text, "Unggahan assets belum lengkap. Coba lagi");
    }
  }
}

TEST_F(UploadAssets, AcceptsAHundredBucketsAndRefusesMore) {
  const std::string js = hashOf("/viewer.js");
  // Only the hundredth reply carries a token, so every bucket must be sent before the upload
  // completes.
  std::vector<std::string> jwts(100, "");
  jwts.back() = "completion";
  answer("session-token", std::vector<std::vector<std::string>>(100, {js}), jwts);
  auto token = run();
  ASSERT_TRUE(token) << token.error().text;
  EXPECT_EQ(*token, "completion");
  EXPECT_EQ(uploads().size(), 100u);

}

TEST_F(UploadAssets, RefusesASessionOfMoreThanAHundredBuckets) {
  // With 101 buckets the session is refused before any upload. The single queued token is never
  // reached.
  answer("session-token", std::vector<std::vector<std::string>>(101, {hashOf("/viewer.js")}), {"completion"});
  auto token = run();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().text, "Sesi unggahan assets tidak valid");
  EXPECT_EQ(server.requests().size(), 1u) << "nothing is uploaded for a refused session";
}

TEST_F(UploadAssets, RefusesASessionWithoutToken) {
  // An empty session token makes the session invalid even with no buckets, whereas a session token
  // with no buckets completes.
  answer("", {}, {});
  auto token = run();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().text, "Sesi unggahan assets tidak valid");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(UploadAssets, AnUnknownHashStopsBeforeItsBucketIsSent) {
  const std::string js = hashOf("/viewer.js");
  // The second bucket holds a known hash and a hash that matches no entry. The whole bucket is
  // held back, known part included, after the first bucket has gone out.
  answer("session-token", {{js}, {hashOf("/index.html"), "ffffffffffffffffffffffffffffffff"}}, {"", "completion"});
  auto token = run();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().text, "Hash assets yang diminta tidak dikenal");
  EXPECT_EQ(uploads().size(), 1u) << "only the bucket before the unknown hash was sent";
}

TEST_F(UploadAssets, PassesCloudflareRefusalsThrough) {
  const std::string js = hashOf("/viewer.js");
  // Every upload gets 413 with error code 10007. The handler captures js by reference, which holds
  // because run() finishes inside this test.
  server.setScript([&](const recordedRequest& request) {
    if (request.target.ends_with("/assets-upload-session")) {
      return scriptedReply{200, {}, envelope(R"({"jwt":"s","buckets":[[")" + js + R"("]]})"), false};
    }
    return scriptedReply{413, {}, R"({"success":false,"errors":[{"code":10007,"message":"too large"}]})", false};
  });
  auto token = run();
  ASSERT_FALSE(token);
  // The refusal keeps the HTTP status and the API error code, not only a message.
  auto refusal = asCFAPIError(token.error());
  ASSERT_TRUE(refusal) << token.error().text;
  EXPECT_EQ(refusal->Status, 413);
  EXPECT_EQ(refusal->Code, 10007);
}

}  // namespace
}  // namespace oxae
