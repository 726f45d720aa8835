#pragma once
// The static files the published Worker serves: the public site as embedded, plus a
// downloads area (the running bridge zipped, the Android app, and an index of both), and
// their upload through Cloudflare's asset-upload sessions.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/version.h"
#include "setup/cloudflare_client.h"
#include "setup/setup_input.h"

namespace oxae {

struct uploadAsset {
  std::string Data;
  std::string Hash;  // 32 lowercase hex characters
  std::string Type;  // Content-Type sent with the upload
};

// Site path ("/index.html", "/downloads/Oxa.apk", ...) → file.
using siteBundle = std::map<std::string, uploadAsset>;

// The site files read from the embedded bundle under "setup/public/", in this order.
inline constexpr std::string_view siteFileNames[] = {
    "index.html", "i18n.js",         "desktop-input.js", "brand-theme.css",        "style.css",
    "settings-ui.css", "settings-ui.js", "viewer.js",     "media.js",               "portal.js",
    "logo.svg",   "developer-logo.jpg", "share-ui.js",  "host.js",                "host.css",
    "qr-scan.js", "qr-decoder.js",   "qr-decoder.LICENSE.txt", ".well-known/assetlinks.json",
};

inline constexpr std::size_t minExecutableSize = 1000;
inline constexpr std::size_t maxExecutableSize = 64 * 1024 * 1024;
inline constexpr std::size_t minApkSize = 1000;
// Cloudflare's static hosting takes no single file above this; the two downloads are the
// only files that could come near it.
inline constexpr std::size_t maxSiteFileSize = 25 * 1024 * 1024;
inline constexpr std::size_t maxZipSize = maxSiteFileSize;
inline constexpr std::size_t maxApkSize = maxSiteFileSize;

inline constexpr const char* zipEntryName = "Oxae-bridge.exe";
inline constexpr const char* androidVersion = "1.0-rc4";
// At most this many upload batches per session.
inline constexpr std::size_t maxUploadBuckets = 100;

// The manifest hash and content type for a file of this name: the extension (after the
// last "." of the last path segment, exact case) picks the type and is hashed with the
// Base64 form of the bytes.
uploadAsset assetEntry(std::string_view name, std::string data);

// The site's page with origin written into its one mirror-origin tag: the origin its QR
// scanner takes, the one the PC's pairing QR codes carry. Fails when the page has no such
// tag, or more than one.
result<std::string> withMirrorOrigin(std::string_view page, std::string_view origin);

// The whole bundle, built in memory from the client's embedded bundle and executable, with
// mirrorOrigin (the bridge's mirror-site origin) written into the page.
result<siteBundle> assets(const cloudflareClient& client, std::string_view mirrorOrigin);

// The downloads index for the two download entries (compact, members sorted).
std::string downloadsIndex(const uploadAsset& apk, const uploadAsset& zip);

// A zip holding the executable as its one Deflate entry, without a modification time.
result<std::string> zipExecutable(std::string_view executable);

// A multipart/form-data body under construction.
class multipartWriter {
 public:
  // With a fresh random boundary; fails only when the random source does.
  static result<multipartWriter> create();

  const std::string& boundary() const { return boundary_; }
  // "multipart/form-data; boundary=..."
  std::string contentType() const;
  // Appends the closing delimiter and hands the body over; the writer is then closed.
  std::string close();

 private:
  explicit multipartWriter(std::string boundary) : boundary_(std::move(boundary)) {}
  friend status multipartPart(multipartWriter& writer, std::string_view field, std::string_view filename,
                              std::string_view contentType, std::string_view data);

  std::string boundary_;
  std::string body_;
  bool closed_ = false;
};

// Appends one part. The names are quoted but not escaped, so a name holding a quote,
// a line break or another control character is refused rather than written.
status multipartPart(multipartWriter& writer, std::string_view field, std::string_view filename,
                     std::string_view contentType, std::string_view data);

// Uploads whatever of the bundle Cloudflare does not hold yet for the input's Worker and
// returns the completion token for the script upload.
result<std::string> uploadAssets(const cloudflareClient& client, const contextPtr& ctx, const siteBundle& bundle,
                                 const setupInput& input);

}  // namespace oxae
