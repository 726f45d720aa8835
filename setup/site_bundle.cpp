/*
 * Builds the site's upload bundle and sends it to Cloudflare's Workers assets API. assets() reads
 * the page files, the running executable and the APK, writes the mirror origin into index.html,
 * zips the executable with a fixed timestamp, and adds a downloads.json that describes the two
 * downloads; each entry is keyed by its site path and carries a content hash and a media type.
 * uploadAssets() then posts a manifest of those hashes, uploads the buckets of hashes the session
 * asks for as multipart bodies built with multipartWriter, and returns the completion token from
 * the last bucket answer that has one.
 */
#include "setup/site_bundle.h"

#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/hash.h"
#include "base/json.h"
#include "base/random.h"

namespace oxae {
namespace {

// Failure texts returned to the caller; several checks in assets() return the same text for
// different causes.
constexpr const char* siteIncompleteText = "Halaman website tidak lengkap dalam EXE";
constexpr const char* executableText = "EXE tidak dapat disiapkan untuk unduhan website";
constexpr const char* apkText = "APK tidak lengkap di dalam EXE";
constexpr const char* zipTooLargeText = "ZIP EXE melebihi batas Pages 25 MiB";
constexpr const char* apkTooLargeText = "APK melebihi batas 25 MiB per berkas di Cloudflare";
// The exact prefix withMirrorOrigin searches for; the attribute value starts right after its final
// double quote.
constexpr std::string_view originTag = R"(<meta name="corvane-mirror-origin" content=")";
constexpr const char* sessionInvalidText = "Sesi unggahan assets tidak valid";
constexpr const char* unknownHashText = "Hash assets yang diminta tidak dikenal";
constexpr const char* incompleteUploadText = "Unggahan assets belum lengkap. Coba lagi";

// The session's answer: the token for bucket uploads and the groups of hashes to send, each group
// as one request; an empty list ends the upload with this token itself.
struct uploadSession {
  std::string jwt;
  std::vector<std::vector<std::string>> buckets;
};

// A bucket upload's answer; only a non-empty jwt is kept as the completion token.
struct bucketAnswer {
  std::string jwt;
};

}  // namespace

template <>
struct jsonRecord<uploadSession> {
  static constexpr auto fields =
      std::make_tuple(jsonField("jwt", &uploadSession::jwt), jsonField("buckets", &uploadSession::buckets));
};

template <>
struct jsonRecord<bucketAnswer> {
  static constexpr auto fields = std::make_tuple(jsonField("jwt", &bucketAnswer::jwt));
};

namespace {

// Takes the text after the last dot of the last path segment: "a/b.tar.gz" gives "gz", while
// "v1.2/readme" gives an empty view because that dot lies before the slash.
std::string_view extensionOf(std::string_view name) {
  std::string_view segment = name;
  if (auto slash = segment.rfind('/'); slash != std::string_view::npos) segment.remove_prefix(slash + 1);
  auto dot = segment.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : segment.substr(dot + 1);
}

// Extensions are compared exactly, so "HTML" or "zip" fall through to application/octet-stream.
std::string typeFor(std::string_view extension) {
  if (extension == "html") return "text/html; charset=utf-8";
  if (extension == "js") return "text/javascript; charset=utf-8";
  if (extension == "css") return "text/css; charset=utf-8";
  if (extension == "json") return "application/json";
  if (extension == "svg") return "image/svg+xml";
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "apk") return "application/vnd.android.package-archive";
  return "application/octet-stream";
}

// The message is copied before zip_error_fini, which releases the error's resources, including the
// text's storage.
std::string zipFailure(zip_error_t* failure) {
  std::string text = zip_error_strerror(failure);
  zip_error_fini(failure);
  return text;
}

// Used while the archive is still open: on an early return the archive is dropped without anything
// being written into the output source.
struct archiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct sourceFreer {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};

// Reads a little-endian 32-bit field, as ZIP stores them: bytes 01 00 00 00 starting at at give 1.
// The caller keeps at + 3 inside bytes.
std::uint32_t readLE32(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

// libzip cannot store a zero DOS date (it keeps times as time_t), so the time and date
// of the one entry are cleared in its local and central headers afterwards. Neither is
// covered by the CRC.
status clearModificationTime(std::string& archive) {
  constexpr std::size_t endRecordSize = 22;
  // The archive must hold at least a minimal 30-byte local header plus the 22-byte end record, and
  // must start with the local header signature.
  if (archive.size() < 30 + endRecordSize || readLE32(archive, 0) != 0x04034b50) {
    return fail("ZIP EXE tidak dapat dibuat");
  }
  // The end record is expected in exactly the last 22 bytes, so an archive carrying a comment is
  // refused.
  const std::size_t end = archive.size() - endRecordSize;
  if (readLE32(archive, end) != 0x06054b50) return fail("ZIP EXE tidak dapat dibuat");
  // Offset 16 of the end record gives where the central directory starts; its 46-byte header must
  // fit before the end record.
  const std::size_t central = readLE32(archive, end + 16);
  if (central + 46 > end || readLE32(archive, central) != 0x02014b50) return fail("ZIP EXE tidak dapat dibuat");
  // Offset 10 in the local header and offset 12 in the central header each hold a 2-byte time
  // followed by a 2-byte date, so four zero bytes clear both.
  archive.replace(10, 4, 4, '\0');
  archive.replace(central + 12, 4, 4, '\0');
  return {};
}

// Escapes the characters that could close the double-quoted attribute or begin markup; single
// quotes stay as they are because the value sits between double quotes.
std::string attributeText(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

}  // namespace

// The tag must occur exactly once. Everything from its end up to the next double quote is
// replaced, so content="old" with origin a&b becomes content="a&amp;b".
result<std::string> withMirrorOrigin(std::string_view page, std::string_view origin) {
  const std::size_t tag = page.find(originTag);
  if (tag == std::string_view::npos || page.find(originTag, tag + 1) != std::string_view::npos) {
    return fail("the page has no single mirror-origin tag");
  }
  const std::size_t start = tag + originTag.size();
  const std::size_t end = page.find('"', start);
  if (end == std::string_view::npos) return fail("the page has no single mirror-origin tag");
  std::string out;
  out.reserve(page.size() + origin.size());
  out.append(page.substr(0, start));
  out += attributeText(origin);
  out.append(page.substr(end));
  return out;
}

// The hash is the first 32 hex digits of SHA-256 over the data's base64 text followed by the bare
// extension, so equal bytes under different extensions get different hashes; the media type comes
// from the same extension.
uploadAsset assetEntry(std::string_view name, std::string data) {
  const std::string_view extension = extensionOf(name);
  std::string hashed = base64Encode(data);
  hashed += extension;
  uploadAsset entry;
  entry.Hash = sha256Hex(hashed).substr(0, 32);
  entry.Type = typeFor(extension);
  entry.Data = std::move(data);
  return entry;
}

// Builds a single-entry deflated ZIP in memory and returns its bytes, with the entry's
// modification time zeroed so the archive does not depend on when it was built.
result<std::string> zipExecutable(std::string_view executable) {
  zip_error_t failure;
  zip_error_init(&failure);
  std::unique_ptr<zip_source_t, sourceFreer> output(zip_source_buffer_create(nullptr, 0, 0, &failure));
  if (!output) return fail(zipFailure(&failure));
  // The archive is read back from this source after zip_close, which would otherwise free it.
  zip_source_keep(output.get());
  std::unique_ptr<zip_t, archiveCloser> archive(zip_open_from_source(output.get(), ZIP_TRUNCATE, &failure));
  if (!archive) return fail(zipFailure(&failure));
  zip_error_fini(&failure);

  auto archiveFailure = [&] { return fail(zip_strerror(archive.get())); };
  // With freep 0 the source reads executable's bytes in place, so they must stay alive until
  // zip_close has written the archive.
  zip_source_t* input = zip_source_buffer(archive.get(), executable.data(), executable.size(), 0);
  if (!input) return archiveFailure();
  const zip_int64_t index = zip_file_add(archive.get(), zipEntryName, input, ZIP_FL_ENC_UTF_8);
  // A source that zip_file_add did not take is still the caller's to free; once it has been added,
  // the archive owns it.
  if (index < 0) {
    zip_source_free(input);
    return archiveFailure();
  }
  const auto entry = static_cast<zip_uint64_t>(index);
  // Compression flags 0: the library's default level.
  if (zip_set_file_compression(archive.get(), entry, ZIP_CM_DEFLATE, 0) != 0) return archiveFailure();
  // The DOS epoch (1980-01-01 00:00), the same in every time zone, instead of the time of
  // the build; cleared to zero below.
  if (zip_file_set_dostime(archive.get(), entry, 0, (1 << 5) | 1, 0) != 0) return archiveFailure();
  // zip_close writes into output and frees the archive on success, so release() keeps the deleter
  // from discarding it again; on failure the deleter still discards it.
  if (zip_close(archive.get()) != 0) return archiveFailure();
  archive.release();

  if (zip_source_open(output.get()) != 0) return fail(zip_error_strerror(zip_source_error(output.get())));
  std::string bytes;
  // The size comes from seeking to the end and reading the position; any failing step leaves read
  // false, and the source's error text is taken before the source is closed.
  bool read = zip_source_seek(output.get(), 0, SEEK_END) == 0;
  const zip_int64_t size = read ? zip_source_tell(output.get()) : -1;
  read = size >= 0 && zip_source_seek(output.get(), 0, SEEK_SET) == 0;
  if (read) {
    bytes.resize(static_cast<std::size_t>(size));
    read = zip_source_read(output.get(), bytes.data(), static_cast<zip_uint64_t>(size)) == size;
  }
  std::string readFailure = read ? "" : zip_error_strerror(zip_source_error(output.get()));
  zip_source_close(output.get());
  if (!read) return fail(std::move(readFailure));
  if (auto cleared = clearModificationTime(bytes); !cleared) return std::unexpected(cleared.error());
  return bytes;
}

// The APK and ZIP items carry the full SHA-256 of their bytes, separate from the shortened asset
// hash, plus the size and the version constants.
std::string downloadsIndex(const uploadAsset& apk, const uploadAsset& zip) {
  // Members are added in alphabetical order; the ordered form keeps them so.
  auto download = [](const char* file, const uploadAsset& entry, const char* version) {
    orderedJson item = orderedJson::object();
    item["file"] = file;
    item["sha256"] = sha256Hex(entry.Data);
    item["sizeBytes"] = entry.Data.size();
    item["version"] = version;
    return item;
  };
  orderedJson index = orderedJson::object();
  index["android"] = download("/downloads/Oxa.apk", apk, androidVersion);
  index["websiteVersion"] = siteVersion;
  index["windows"] = download("/downloads/Oxa-bridge.zip", zip, bridgeVersion);
  return writeJSON(index);
}

// Each site file is keyed by "/" plus its name; a missing reader, a missing file and a page
// without a single origin tag all give the same incomplete-site text.
result<siteBundle> assets(const cloudflareClient& client, std::string_view mirrorOrigin) {
  siteBundle bundle;
  for (std::string_view name : siteFileNames) {
    auto bytes = client.read ? client.read("setup/public/" + std::string(name)) : fail(siteIncompleteText);
    if (!bytes) return fail(siteIncompleteText);
    if (name == "index.html") {
      // The published page takes the QR codes this bridge shows, wherever the site lives.
      bytes = withMirrorOrigin(*bytes, mirrorOrigin);
      if (!bytes) return fail(siteIncompleteText);
    }
    bundle["/" + std::string(name)] = assetEntry(name, std::move(*bytes));
  }

  auto executable = client.self ? client.self() : fail(executableText);
  // The executable's size must lie between the two constants; a missing self reader counts as a
  // failure too.
  if (!executable || executable->size() < minExecutableSize || executable->size() > maxExecutableSize) {
    return fail(executableText);
  }
  auto apk = client.read ? client.read("setup/Oxa.apk") : fail(apkText);
  if (!apk || apk->size() < minApkSize) return fail(apkText);
  // Refused here, before anything is uploaded, rather than by Cloudflare halfway through.
  if (apk->size() > maxApkSize) return fail(apkTooLargeText);

  auto archive = zipExecutable(*executable);
  if (!archive) return std::unexpected(archive.error());
  // The raw image is released once zipped, so it and the archive are not both held while the APK
  // is also in memory.
  executable->clear();
  executable->shrink_to_fit();
  if (archive->size() > maxZipSize) return fail(zipTooLargeText);

  // downloads.json is built last because it hashes the stored ZIP and APK data through these two
  // references.
  uploadAsset& zip = bundle["/downloads/Oxa-bridge.zip"] = assetEntry("Oxa-bridge.zip", std::move(*archive));
  uploadAsset& android = bundle["/downloads/Oxa.apk"] = assetEntry("Oxa.apk", std::move(*apk));
  bundle["/downloads.json"] = assetEntry("downloads.json", downloadsIndex(android, zip));
  return bundle;
}

result<multipartWriter> multipartWriter::create() {
  // 30 random bytes give a 60-character hex boundary, within MIME's 70-character limit for
  // boundaries.
  unsigned char random[30];
  if (auto drawn = secureRandom(random, sizeof random); !drawn) return std::unexpected(drawn.error());
  return multipartWriter(hexLower(random, sizeof random));
}

std::string multipartWriter::contentType() const { return "multipart/form-data; boundary=" + boundary_; }

// Appends the closing delimiter only once; the body is moved out, so the writer is spent after
// this call.
std::string multipartWriter::close() {
  if (!closed_) {
    body_ += "\r\n--" + boundary_ + "--\r\n";
    closed_ = true;
  }
  return std::move(body_);
}

namespace {

// A name goes inside double quotes in Content-Disposition, so quotes, backslashes and control
// characters are refused rather than escaped.
bool quotable(std::string_view name) {
  for (char c : name) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

status multipartPart(multipartWriter& writer, std::string_view field, std::string_view filename,
                     std::string_view contentType, std::string_view data) {
  // No part may follow the closing delimiter.
  if (writer.closed_) return fail("Isi unggahan sudah ditutup");
  if (!quotable(field) || !quotable(filename)) return fail("Nama bagian unggahan tidak valid");
  if (contentType.find_first_of("\r\n") != std::string_view::npos) return fail("Jenis isi unggahan tidak valid");
  std::string& body = writer.body_;
  // The first delimiter has no line break before it; later ones end the previous part's data.
  body += body.empty() ? "--" : "\r\n--";
  body += writer.boundary_;
  body += "\r\nContent-Disposition: form-data; name=\"";
  body += field;
  body += '"';
  // An empty filename leaves the filename parameter out altogether.
  if (!filename.empty()) {
    body += "; filename=\"";
    body += filename;
    body += '"';
  }
  body += "\r\nContent-Type: ";
  body += contentType;
  body += "\r\n\r\n";
  body += data;
  return {};
}

result<std::string> uploadAssets(const cloudflareClient& client, const contextPtr& ctx, const siteBundle& bundle,
                                 const setupInput& input) {
  // The manifest maps each site path to its hash and size; byHash lets the server's bucket hashes
  // be found again, and when two entries share a hash the first one is kept.
  orderedJson files = orderedJson::object();
  std::map<std::string, const uploadAsset*> byHash;
  for (const auto& [path, entry] : bundle) {
    orderedJson item = orderedJson::object();
    item["hash"] = entry.Hash;
    item["size"] = entry.Data.size();
    files[path] = std::move(item);
    byHash.emplace(entry.Hash, &entry);
  }
  orderedJson manifest = orderedJson::object();
  manifest["manifest"] = std::move(files);

  const std::string account = client.api + "/accounts/" + input.AccountID;
  uploadSession session;
  auto opened = client.json(ctx, "POST", account + "/workers/scripts/" + input.WorkerName + "/assets-upload-session",
                            input.APIToken, manifest, into(session));
  if (!opened) return std::unexpected(opened.error());
  // A session without a token, or with more buckets than maxUploadBuckets, is refused before
  // anything is uploaded.
  if (session.jwt.empty() || session.buckets.size() > maxUploadBuckets) return fail(sessionInvalidText);
  // No buckets means nothing needs uploading, and the session token itself serves as the
  // completion token.
  if (session.buckets.empty()) return session.jwt;

  std::string completion;
  // Each bucket becomes one multipart POST authorized by the session token; each part is named by
  // its hash and carries the data as base64, which the base64=true query announces.
  for (const auto& bucket : session.buckets) {
    auto writer = multipartWriter::create();
    if (!writer) return std::unexpected(writer.error());
    for (const std::string& hash : bucket) {
      auto found = byHash.find(hash);
      if (found == byHash.end()) return fail(unknownHashText);
      const uploadAsset& entry = *found->second;
      if (auto added = multipartPart(*writer, hash, hash, entry.Type, base64Encode(entry.Data)); !added) {
        return std::unexpected(added.error());
      }
    }
    const std::string contentType = writer->contentType();
    const std::string body = writer->close();
    bucketAnswer answer;
    auto sent = client.request(ctx, "POST", account + "/workers/assets/upload?base64=true", session.jwt, contentType,
                               body, into(answer));
    if (!sent) return std::unexpected(sent.error());
    // Only an answer that carries a token replaces completion, so the last non-empty one wins; if
    // none carries one, the upload counts as unfinished.
    if (!answer.jwt.empty()) completion = std::move(answer.jwt);
  }
  if (completion.empty()) return fail(incompleteUploadText);
  return completion;
}

}  // namespace oxae
