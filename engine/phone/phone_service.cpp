/*
 * Answers JSON requests that drive an Android phone over ADB: connecting, pairing by code or by
 * QR, listing devices and apps, fetching app icons and reading the battery. All ADB traffic goes
 * through the injected seams_.adb runner. The current serial, the app list, the icon cache and the
 * icon errors are shared under fieldsMu_. The operation mutex makes ADB-heavy requests run one at
 * a time, while pairingLock, serverLock, iconLock and batteryLock guard the QR record, the
 * pushed-server set, the pushed-helper set and the battery sample. Icons work only after apps()
 * has listed apps for the current serial, and connecting to a different endpoint clears that list.
 */
#include "engine/phone/phone_service.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "base/hash.h"
#include "base/qr.h"
#include "base/random.h"
#include "base/task.h"

namespace oxae {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// User-facing messages returned through fail(). The texts that end in a space get ADB's own output
// appended to them.
constexpr const char* sessionsOpenText =
    "Tutup sesi lama sebelum mengganti alamat HP. Alamat yang sama dapat dihubungkan ulang.";
constexpr const char* notReadyText = "HP belum siap. ";
constexpr const char* codeText = "Kode penyandingan harus 6 digit.";
constexpr const char* pairFailedText = "Penyandingan gagal. Periksa kode dan IP:Port penyandingan.";
constexpr const char* qrSessionsText = "Tutup sesi aplikasi sebelum menyandingkan HP baru.";
constexpr const char* qrRendererText = "Perbarui penghubung Ombrix untuk memakai pairing QR.";
constexpr const char* qrIdText = "Sesi pairing QR tidak valid.";
constexpr const char* qrAmbiguousText = "Layanan QR ambigu. Buat QR baru dan coba lagi.";
constexpr const char* qrFailedText =
    "Pairing QR gagal. Pastikan menu pemindai QR di HP masih terbuka, lalu buat QR baru.";
constexpr const char* noPhoneText = "Hubungkan HP dahulu.";
constexpr const char* appsUnreadableText = "Daftar aplikasi belum dapat dibaca. ";
constexpr const char* iconCountText = "Maksimal 24 ikon per permintaan.";
constexpr const char* iconListText = "Paket ikon harus berasal dari daftar aplikasi HP terhubung.";
constexpr const char* serverMissingText =
    "Komponen vendor/scrcpy-server-v5.0.1 tidak ditemukan. Ekstrak seluruh paket ZIP.";

// serverFile and iconHelperFile are resolved against seams_.programFolder before pushing.
// iconReader is only reported by iconDiagnostics.
constexpr const char* serverFile = "vendor/scrcpy-server-v5.0.1";
constexpr const char* iconHelperFile = "vendor/phone-icons-v4.jar";
constexpr const char* iconHelperRemotePath = "/data/local/tmp/phone-icons-v4.jar";
constexpr const char* iconReader = "package-resources-v4";

// qrLifetime and qrLifetimeSeconds must agree: the first sets the record's expiry, and the second
// is what the client is told in expiresIn.
constexpr auto qrLifetime = 120s;
constexpr int qrLifetimeSeconds = 120;
// Caps how many distinct pairing endpoints are collected. Any count above one already makes the
// answer ambiguous.
constexpr std::size_t qrServiceEntries = 64;
constexpr auto batteryFreshness = 25s;
constexpr std::size_t iconsPerRequest = 24;
// iconBatch is the number of packages per helper run in the APK fallback. iconErrorLimit and
// iconFailureLimit are the number of characters kept of a message.
constexpr std::size_t iconBatch = 6;
constexpr std::size_t iconErrorLimit = 100;
constexpr std::size_t iconFailureLimit = 160;
constexpr std::size_t labelLimit = 80;

// Returns a view into text, so the caller must keep text alive. An all-whitespace input gives an
// empty view. Example: " ab\n" gives first 1 and last 2, so the result is substr(1, 2), which is
// "ab".
std::string_view trimmed(std::string_view text) {
  const auto space = " \t\r\n\v\f";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// A string member of the body, trimmed; empty when missing or of another type.
std::string textMember(const orderedJson& body, const char* key) {
  if (!body.is_object()) return {};
  auto member = body.find(key);
  if (member == body.end() || !member->is_string()) return {};
  return std::string(trimmed(member->get_ref<const std::string&>()));
}

// Walks the full longer length and ORs every byte difference, so the loop does not stop at the
// first mismatch. A length difference sets the flag up front: "ab" and "ab\0" are unequal even
// though the padding byte compares as equal.
bool sameSecret(std::string_view a, std::string_view b) {
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  const std::size_t size = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < size; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    difference |= static_cast<unsigned char>(x ^ y);
  }
  return difference == 0;
}

// Strips the padding and swaps '+' and '/' for '-' and '_'. The 24 random id bytes encode to
// exactly 32 characters, which fits the 16–80 length check in pairingStatus.
std::string urlSafeBase64(std::string_view bytes) {
  std::string text = base64Encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

// Counts UTF-8 code points, not bytes. Each step moves past one byte, then past any continuation
// bytes (10xxxxxx), so a multi-byte character is never split. Example: "é" is C3 A9; with count 1,
// end becomes 2.
std::string firstCharacters(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t taken = 0; end < text.size() && taken < count; ++taken) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(text.substr(0, end));
}

// "timeout: …" or "error: …", short enough for the diagnostics.
std::string failureNote(const error& failure) {
  // Only an error whose text equals adbTimeoutText is labelled as a timeout.
  const char* kind = failure.text == adbTimeoutText ? "timeout" : "error";
  return firstCharacters(std::string(kind) + ": " + failure.text, iconFailureLimit);
}

orderedJson stateAnswer(const char* state) {
  orderedJson out = orderedJson::object();
  out["state"] = state;
  return out;
}

orderedJson failedAnswer(const char* message) {
  orderedJson out = stateAnswer("failed");
  out["message"] = message;
  return out;
}

// The answer shape used when there is no reading: level null and not charging.
orderedJson emptyBattery(const std::string& serial) {
  orderedJson out = orderedJson::object();
  out["serial"] = serial;
  out["level"] = nullptr;
  out["charging"] = false;
  return out;
}

// Runs the scrcpy server class from the pushed file through app_process. The caller's options
// follow the version argument.
std::vector<std::string> serverCommand(const std::string& serial, std::initializer_list<const char*> options) {
  std::vector<std::string> args{"-s",
                                serial,
                                "shell",
                                std::string("CLASSPATH=") + phoneService::serverRemotePath,
                                "app_process",
                                "/",
                                "com.genymobile.scrcpy.Server",
                                phoneService::serverVersion};
  args.insert(args.end(), options.begin(), options.end());
  return args;
}

std::vector<std::string> iconHelperCommand(const std::string& serial, const std::vector<std::string>& helperArgs) {
  std::vector<std::string> args{"-s", serial, "shell", std::string("CLASSPATH=") + iconHelperRemotePath, "app_process",
                                "/", "PhoneIcons"};
  args.insert(args.end(), helperArgs.begin(), helperArgs.end());
  return args;
}

}  // namespace

// adb and programFolder get no defaults and are used as given. The default ensureServer calls this
// object's pushServer.
phoneService::phoneService(seams parts) : seams_(std::move(parts)) {
  if (!seams_.openSessions) seams_.openSessions = [] { return 0; };
  if (!seams_.now) seams_.now = [] { return clock::now(); };
  if (!seams_.random) seams_.random = [](void* buffer, std::size_t size) { return secureRandom(buffer, size); };
  if (!seams_.ensureServer) seams_.ensureServer = [this](const std::string& serial) { return pushServer(serial); };
}

result<std::string> phoneService::adb(std::vector<std::string> args, std::chrono::milliseconds limit,
                                      std::string input) {
  return seams_.adb(adbCall{std::move(args), std::move(input), limit});
}

// Returns a copy taken under the lock, so callers work on a snapshot that a concurrent connect
// cannot change under them.
std::string phoneService::serial() const {
  mutexLock lock(fieldsMu_);
  return serial_;
}

// Answers only while the stored app list belongs to the current serial.
std::optional<std::string> phoneService::appLabel(std::string_view package) const {
  mutexLock lock(fieldsMu_);
  if (serial_.empty() || appSerial_ != serial_) return std::nullopt;
  for (const auto& app : apps_) {
    if (app.package == package) return app.label;
  }
  return std::nullopt;
}

// Only the state "device" counts as online. An ADB failure and states such as "offline" both give
// false.
bool phoneService::online() {
  const std::string phone = serial();
  if (phone.empty()) return false;
  auto state = adb({"-s", phone, "get-state"}, 3s);
  return state && trimmed(*state) == "device";
}

orderedJson phoneService::iconDiagnostics() const {
  mutexLock lock(fieldsMu_);
  orderedJson out = orderedJson::object();
  out["reader"] = iconReader;
  out["cached"] = iconCache_.size();
  out["errors"] = orderedJson::object();
  for (const auto& [key, text] : iconErrors_) out["errors"][key] = text;
  out["apkFallbacks"] = iconFallbacks_;
  return out;
}

// The endpoint is checked before the operation lock is taken. While sessions are open, only the
// current endpoint may be connected again.
result<orderedJson> phoneService::connect(const orderedJson& body) {
  const std::string endpoint = textMember(body, "endpoint");
  if (auto valid = checkEndpoint(endpoint); !valid) return std::unexpected(valid.error());

  mutexLock busy(operation);
  if (seams_.openSessions() > 0 && endpoint != serial()) return fail(sessionsOpenText);
  auto connected = adb({"connect", endpoint}, 12s);
  if (!connected) return std::unexpected(connected.error());
  const std::string message(trimmed(*connected));
  // adb connect reports success and failure alike with exit code 0: the state decides.
  auto state = adb({"-s", endpoint, "get-state"}, 8s);
  if (!state || trimmed(*state) != "device") return fail(notReadyText + message);

  {
    // The app list survives reconnecting the same endpoint. The icon cache, the icon errors and
    // the fallback count are always reset.
    mutexLock lock(fieldsMu_);
    if (serial_ != endpoint) {
      apps_.clear();
      appSerial_.clear();
    }
    serial_ = endpoint;
    iconCache_.clear();
    iconErrors_.clear();
    iconFallbacks_ = 0;
  }
  // A phone connected again may have lost what was pushed to it.
  {
    // fieldsMu_ has already been released here. Forgetting the pushes makes the next icons() or
    // apps() call push the helper and the server again.
    mutexLock lock(iconLock);
    iconUploaded_.erase(endpoint);
  }
  {
    mutexLock lock(serverLock);
    uploaded_.erase(endpoint);
  }
  orderedJson out = orderedJson::object();
  out["serial"] = endpoint;
  out["message"] = message;
  return out;
}

// The code must be exactly 6 ASCII digits after trimming.
result<orderedJson> phoneService::pair(const orderedJson& body) {
  const std::string endpoint = textMember(body, "endpoint");
  const std::string code = textMember(body, "code");
  if (auto valid = checkEndpoint(endpoint); !valid) return std::unexpected(valid.error());
  if (code.size() != 6 || !std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; })) return fail(codeText);

  mutexLock busy(operation);
  // The code goes to adb's prompt on standard input, never onto a command line.
  auto paired = adb({"pair", endpoint}, 20s, code + "\n");
  // A run of ADB that fails and output that does not report a pairing both give the same message.
  if (!paired || !reportsPaired(*paired)) return fail(pairFailedText);
  orderedJson out = orderedJson::object();
  out["paired"] = true;
  return out;
}

// Makes a fresh QR record that replaces any earlier one. A failed random fill returns before any
// state changes. Because qr_ is set only after the QR renders, a rendering failure leaves the
// previous record in place.
result<orderedJson> phoneService::pairingStart() {
  mutexLock guard(pairingLock);
  if (seams_.openSessions() > 0) return fail(qrSessionsText);

  unsigned char idBytes[24];
  unsigned char serviceBytes[8];
  unsigned char passwordBytes[12];
  for (auto [buffer, size] : {std::pair{static_cast<void*>(idBytes), sizeof idBytes},
                              std::pair{static_cast<void*>(serviceBytes), sizeof serviceBytes},
                              std::pair{static_cast<void*>(passwordBytes), sizeof passwordBytes}}) {
    if (auto filled = seams_.random(buffer, size); !filled) return std::unexpected(filled.error());
  }
  qrPairing record;
  record.id = urlSafeBase64(std::string_view(reinterpret_cast<const char*>(idBytes), sizeof idBytes));
  // The service name is "studio-" plus 16 hex characters, and the password is 24 hex characters.
  record.service = "studio-" + hexLower(serviceBytes, sizeof serviceBytes);
  record.password = hexLower(passwordBytes, sizeof passwordBytes);
  record.expires = now() + qrLifetime;

  // The format of Android's wireless-debugging QR scanner.
  auto matrix = qrEncode("WIFI:T:ADB;S:" + record.service + ";P:" + record.password + ";;");
  if (!matrix) return fail(qrRendererText);
  orderedJson out = orderedJson::object();
  out["id"] = record.id;
  out["qr"] = svgDataURL(qrSVG(*matrix));
  out["expiresIn"] = qrLifetimeSeconds;
  qr_ = std::move(record);
  return out;
}

// Answers one of expired, waiting, failed or paired. Expiry is checked before taking the operation
// lock, again after waiting for it, and once more before the password is used, because each wait
// can outlast the lifetime.
result<orderedJson> phoneService::pairingStatus(const orderedJson& body) {
  const std::string id = textMember(body, "id");
  if (id.size() < 16 || id.size() > 80) return fail(qrIdText);

  mutexLock guard(pairingLock);
  // An unknown id is reported as expired, the same as an expired one.
  if (!qr_ || !sameSecret(id, qr_->id)) return stateAnswer("expired");
  if (dropIfExpired()) return stateAnswer("expired");

  mutexLock busy(operation);
  if (dropIfExpired()) return stateAnswer("expired");
  auto listing = adb({"mdns", "services"}, 5s);
  if (!listing) {
    qr_.reset();
    return failedAnswer(qrFailedText);
  }
  // Collects the distinct endpoints that advertise the pairing type under this record's service
  // name.
  const auto services = parseMdnsServices(*listing);
  std::vector<std::string> offered;
  for (const auto& service : services) {
    if (service.type != pairingServiceType || service.name != qr_->service) continue;
    if (std::ranges::find(offered, service.endpoint) != offered.end()) continue;
    offered.push_back(service.endpoint);
    if (offered.size() == qrServiceEntries) break;
  }
  // The record is kept, so the client can poll again.
  if (offered.empty()) return stateAnswer("waiting");
  // More than one endpoint is advertising this name, so the record is dropped and a new QR is
  // needed.
  if (offered.size() > 1) {
    qr_.reset();
    return failedAnswer(qrAmbiguousText);
  }
  if (dropIfExpired()) return stateAnswer("expired");

  // The password is used once, only on adb's standard input, and never kept.
  const std::string password = qr_->password;
  // The record is cleared before pairing, so a failed pair also needs a new QR.
  qr_.reset();
  auto paired = adb({"pair", offered.front()}, 15s, password + "\n");
  if (!paired || !reportsPairedWord(*paired)) return failedAnswer(qrFailedText);
  return pairedAnswer(services, offered.front());
}

result<orderedJson> phoneService::pairedAnswer(const std::vector<mdnsService>& services,
                                               const std::string& endpoint) {
  const std::string host = endpointHost(endpoint);
  std::vector<std::string> connectable;
  for (const auto& service : services) {
    if (service.type != connectServiceType || endpointHost(service.endpoint) != host) continue;
    if (std::ranges::find(connectable, service.endpoint) == connectable.end()) connectable.push_back(service.endpoint);
  }
  orderedJson out = stateAnswer("paired");
  out["host"] = host;
  if (connectable.size() == 1) {
    out["endpoint"] = connectable.front();
  } else {
    out["endpoint"] = nullptr;
  }
  return out;
}

// Always answers "cancelled". Only a matching id drops the record, and an empty id never does.
result<orderedJson> phoneService::pairingCancel(const orderedJson& body) {
  const std::string id = textMember(body, "id");
  mutexLock guard(pairingLock);
  if (qr_ && !id.empty() && sameSecret(id, qr_->id)) qr_.reset();
  return stateAnswer("cancelled");
}

// The caller must hold pairingLock. An expiry time equal to now() counts as expired.
bool phoneService::dropIfExpired() {
  if (!qr_ || now() < qr_->expires) return false;
  qr_.reset();
  return true;
}

// Uses try_lock, so a periodic caller skips this round instead of waiting behind a pairingStatus
// that may hold the lock through adb pair.
void phoneService::dropExpiredPairing() {
  if (!pairingLock.try_lock()) return;
  dropIfExpired();
  pairingLock.unlock();
}

// Lists phones in state "device". A serial is either an IP:port or an mDNS name ending in
// "._adb-tls-connect._tcp". A name is mapped to its endpoint through the mDNS listing, and an
// unmatched name is skipped.
result<orderedJson> phoneService::devices() {
  mutexLock busy(operation);
  auto listed = adb({"devices", "-l"}, 10s);
  if (!listed) return std::unexpected(listed.error());
  // An ADB without mDNS, or none running, just shows no services.
  auto advertised = adb({"mdns", "services"}, 5s);
  std::vector<mdnsService> services;
  if (advertised) services = parseMdnsServices(*advertised);
  std::map<std::string, std::string> connectByName;
  std::set<std::string> connectEndpoints;
  for (const auto& service : services) {
    if (service.type != connectServiceType) continue;
    // emplace keeps the first endpoint seen for each name.
    connectByName.emplace(service.name, service.endpoint);
    connectEndpoints.insert(service.endpoint);
  }

  // When two serials map to the same endpoint, the first label is kept.
  std::map<std::string, std::string> connected;  // endpoint to label, sorted by endpoint
  for (const auto& device : parseDeviceLines(*listed)) {
    if (device.state != "device") continue;
    std::string endpoint;
    if (validEndpoint(device.serial)) {
      endpoint = device.serial;
    } else {
      std::string_view name = device.serial;
      const std::string suffix = "." + std::string(connectServiceType);
      if (name.ends_with(suffix)) name.remove_suffix(suffix.size());
      auto found = connectByName.find(std::string(name));
      if (found == connectByName.end()) continue;
      endpoint = found->second;
    }
    // Underscores become spaces, the text is repaired as UTF-8 and cut to 80 code points, and a
    // blank result falls back to a default label.
    std::string label = device.model;
    std::ranges::replace(label, '_', ' ');
    label = firstCharacters(utf8Repaired(label), labelLimit);
    if (trimmed(label).empty()) label = "HP Android";
    connected.emplace(endpoint, label);
  }

  orderedJson out = orderedJson::object();
  out["devices"] = orderedJson::array();
  for (const auto& [endpoint, label] : connected) {
    orderedJson entry = orderedJson::object();
    entry["endpoint"] = endpoint;
    entry["label"] = label;
    out["devices"].push_back(std::move(entry));
  }
  out["nearby"] = orderedJson::array();
  // Nearby entries are connect endpoints not already listed as connected. The set keeps them
  // sorted and unique.
  for (const auto& endpoint : connectEndpoints) {
    if (connected.contains(endpoint)) continue;
    orderedJson entry = orderedJson::object();
    entry["endpoint"] = endpoint;
    entry["label"] = "Android";
    entry["online"] = false;
    out["nearby"].push_back(std::move(entry));
  }
  return out;
}

// Pushes once per serial; connect() forgets the serial so the next call pushes again. A failed
// push is not recorded, so it is retried.
status phoneService::pushServer(const std::string& serial) {
  mutexLock guard(serverLock);
  if (uploaded_.contains(serial)) return {};
  const fs::path local = seams_.programFolder / serverFile;
  std::error_code ignored;
  if (!fs::is_regular_file(local, ignored)) return fail(serverMissingText);
  auto u8 = local.u8string();
  auto pushed = adb({"-s", serial, "push", std::string(u8.begin(), u8.end()), serverRemotePath}, 40s);
  if (!pushed) return std::unexpected(pushed.error());
  uploaded_.insert(serial);
  return {};
}

// Runs the server in list mode. If nothing parses, the last 1000 characters of the output are
// added to the message. A successful list is stored together with its serial, and icons() requires
// that pairing.
result<orderedJson> phoneService::apps() {
  mutexLock busy(operation);
  const std::string phone = serial();
  if (phone.empty()) return fail(noPhoneText);
  if (auto ready = seams_.ensureServer(phone); !ready) return std::unexpected(ready.error());
  auto listed = adb(serverCommand(phone, {"list_apps=true", "cleanup=false"}), 50s);
  if (!listed) return std::unexpected(listed.error());
  auto found = parseAppList(*listed);
  if (found.empty()) return fail(appsUnreadableText + lastCharacters(trimmed(*listed), 1000));

  orderedJson out = orderedJson::object();
  out["apps"] = orderedJson::array();
  for (const auto& app : found) {
    orderedJson entry = orderedJson::object();
    entry["label"] = app.label;
    entry["package"] = app.package;
    out["apps"].push_back(std::move(entry));
  }
  mutexLock lock(fieldsMu_);
  apps_ = std::move(found);
  appSerial_ = phone;
  return out;
}

void phoneService::noteIconError(const std::string& key, std::string_view text) {
  mutexLock lock(fieldsMu_);
  iconErrors_[key] = std::string(text);
}

// The cache is keyed by the pair of serial and package.
std::vector<std::string> phoneService::uncached(const std::string& serial,
                                                const std::vector<std::string>& packages) const {
  mutexLock lock(fieldsMu_);
  std::vector<std::string> missing;
  for (const auto& package : packages) {
    if (!iconCache_.contains({serial, package})) missing.push_back(package);
  }
  return missing;
}

// Takes no lock of its own. Callers hold iconLock, as icons() does, while touching iconUploaded_.
status phoneService::pushIconHelper(const std::string& serial) {
  if (iconUploaded_.contains(serial)) return {};
  const fs::path local = seams_.programFolder / iconHelperFile;
  std::error_code ignored;
  if (!fs::is_regular_file(local, ignored)) return fail(std::string(iconHelperFile) + " is missing");
  auto u8 = local.u8string();
  auto pushed = adb({"-s", serial, "push", std::string(u8.begin(), u8.end()), iconHelperRemotePath}, 10s);
  if (!pushed) return std::unexpected(pushed.error());
  iconUploaded_.insert(serial);
  return {};
}

// Returns how many cache entries were new; overwriting an existing entry does not count. Lines for
// packages that were not asked for are dropped, except errors from "context".
result<int> phoneService::runIconHelper(const std::string& serial, const std::vector<std::string>& wanted,
                                        const std::vector<std::string>& helperArgs, std::chrono::milliseconds limit) {
  auto printed = adb(iconHelperCommand(serial, helperArgs), limit);
  if (!printed) return std::unexpected(printed.error());
  int added = 0;
  for (const auto& line : parseIconLines(*printed)) {
    const bool asked = std::ranges::find(wanted, line.package) != wanted.end();
    if (line.isError) {
      if (asked || line.package == "context") noteIconError(line.package, firstCharacters(line.value, iconErrorLimit));
      continue;
    }
    if (!asked) continue;
    if (!acceptableIcon(line.value)) {
      noteIconError(line.package, "not a PNG in strict Base64");
      continue;
    }
    mutexLock lock(fieldsMu_);
    auto [where, fresh] = iconCache_.insert_or_assign({serial, line.package}, "data:image/png;base64," + line.value);
    if (fresh) ++added;
  }
  return added;
}

// Works in two phases: APK paths are resolved within the first 10 s, then icons are read from
// those APKs until 22 s have passed in all. Each problem is only noted as an "apkFallback" error,
// never returned.
void phoneService::iconFallback(const std::string& serial, const std::vector<std::string>& missing) {
  const auto deadline = clock::now() + 22s;
  const auto pathDeadline = std::min(deadline, clock::now() + 10s);

  // APK paths, two "pm path" runs at a time, 3 s each, 10 s in all. The work is shared
  // with the two tasks, which hold it even if one outlived its stop.
  struct pathWork {
    adbRunner adb;
    std::string serial;
    std::vector<std::string> packages;
    clock::time_point deadline;
    std::atomic<std::size_t> next{0};
    std::vector<std::vector<std::string>> paths;
    std::vector<std::string> failures;
  };
  auto work = std::make_shared<pathWork>();
  work->adb = seams_.adb;
  work->serial = serial;
  work->packages = missing;
  work->deadline = pathDeadline;
  work->paths.resize(missing.size());
  work->failures.resize(missing.size());
  auto resolve = [work](const contextPtr&) {
    // The atomic counter hands each index to exactly one task, and each task writes only paths[i]
    // and failures[i]. Example: with 5 packages, the tasks take 0 and 1, and whichever finishes
    // first takes 2.
    for (std::size_t i = work->next++; i < work->packages.size(); i = work->next++) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(work->deadline - clock::now());
      if (left.count() <= 0) return;
      auto printed = work->adb(adbCall{{"-s", work->serial, "shell", "pm", "path", work->packages[i]},
                                       {},
                                       std::min<std::chrono::milliseconds>(3s, left)});
      if (printed) {
        work->paths[i] = acceptedApkPaths(*printed);
      } else {
        work->failures[i] = "pm path " + work->packages[i] + ": " + failureNote(printed.error());
      }
    }
  };
  {
    task first("icon-apk-paths", resolve);
    task second("icon-apk-paths", resolve);
    first.waitFor(20s);
    second.waitFor(20s);
  }
  for (const auto& failure : work->failures) {
    if (!failure.empty()) noteIconError("apkFallback", failure);
  }
  const auto& paths = work->paths;

  // Packages without accepted APK paths are left out.
  std::vector<std::size_t> readable;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (!paths[i].empty()) readable.push_back(i);
  }
  // Example: 14 readable packages run as the batches 0–5, 6–11 and 12–13. Running out of time
  // notes a timeout and stops.
  for (std::size_t start = 0; start < readable.size(); start += iconBatch) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) {
      noteIconError("apkFallback", failureNote(error(adbTimeoutText)));
      return;
    }
    std::vector<std::string> batch;
    std::vector<std::string> helperArgs;
    for (std::size_t k = start; k < std::min(start + iconBatch, readable.size()); ++k) {
      const std::size_t i = readable[k];
      batch.push_back(missing[i]);
      // For each package, the helper gets "--apk", the package name, then that package's paths.
      helperArgs.push_back("--apk");
      helperArgs.push_back(missing[i]);
      helperArgs.insert(helperArgs.end(), paths[i].begin(), paths[i].end());
    }
    auto added = runIconHelper(serial, batch, helperArgs, std::min<std::chrono::milliseconds>(6s, left));
    // A failed batch is noted, and the next batch is still tried.
    if (!added) {
      noteIconError("apkFallback", failureNote(added.error()));
      continue;
    }
    mutexLock lock(fieldsMu_);
    iconFallbacks_ += *added;
  }
}

// The body must hold an array of at most 24 valid package names. Duplicates are removed, and each
// name must be in the current serial's app list, or the whole request fails. Missing icons are
// read by the helper first, then the APK fallback takes the rest. The answer holds only cached
// icons, so a package without an icon simply has no key.
result<orderedJson> phoneService::icons(const orderedJson& body) {
  const orderedJson* listed = body.is_object() && body.contains("packages") ? &body["packages"] : nullptr;
  if (!listed || !listed->is_array()) return fail(iconListText);
  // The limit is checked before duplicates are removed, so duplicates count toward the 24.
  if (listed->size() > iconsPerRequest) return fail(iconCountText);
  std::vector<std::string> packages;
  for (const auto& item : *listed) {
    if (!item.is_string() || !validPackage(item.get_ref<const std::string&>())) return fail(iconListText);
    const auto& package = item.get_ref<const std::string&>();
    if (std::ranges::find(packages, package) == packages.end()) packages.push_back(package);
  }

  // Locks are taken in the order operation, then iconLock, then fieldsMu_, and fieldsMu_ is held
  // only briefly.
  mutexLock busy(operation);
  mutexLock guard(iconLock);
  std::string phone;
  {
    mutexLock lock(fieldsMu_);
    phone = serial_;
    const bool current = !serial_.empty() && appSerial_ == serial_;
    for (const auto& package : packages) {
      if (!current || std::ranges::none_of(apps_, [&](const appEntry& app) { return app.package == package; })) {
        return fail(iconListText);
      }
    }
  }

  if (auto missing = uncached(phone, packages); !missing.empty()) {
    // Either failure here is only noted. The answer is then built from whatever was already
    // cached.
    status ready = seams_.ensureServer(phone);
    if (ready) ready = pushIconHelper(phone);
    if (!ready) {
      noteIconError("helper", failureNote(ready.error()));
    } else {
      if (auto ran = runIconHelper(phone, missing, missing, 12s); !ran) noteIconError("helper", failureNote(ran.error()));
      if (auto still = uncached(phone, missing); !still.empty()) iconFallback(phone, still);
    }
  }

  orderedJson out = orderedJson::object();
  out["icons"] = orderedJson::object();
  mutexLock lock(fieldsMu_);
  for (const auto& package : packages) {
    if (auto cached = iconCache_.find({phone, package}); cached != iconCache_.end()) out["icons"][package] = cached->second;
  }
  return out;
}

// Keeps one answer per serial for 25 s. Example: after a reading at t = 0, a call at 24 s returns
// the kept answer, and a call at 25 s reads again. Errors are not kept, and with no phone the
// level is null.
result<orderedJson> phoneService::battery() {
  mutexLock guard(batteryLock);
  const std::string phone = serial();
  if (phone.empty()) return emptyBattery("");
  if (battery_ && battery_->serial == phone && now() - battery_->time < batteryFreshness) return battery_->answer;

  auto printed = adb({"-s", phone, "shell", "dumpsys", "battery"}, 3s);
  if (!printed) return std::unexpected(printed.error());
  const auto reading = parseBattery(*printed);
  // The phone changed while we asked the old one.
  if (const std::string current = serial(); current != phone) return emptyBattery(current);

  orderedJson answer = orderedJson::object();
  answer["serial"] = phone;
  if (reading.level) {
    answer["level"] = *reading.level;
  } else {
    answer["level"] = nullptr;
  }
  answer["charging"] = reading.charging;
  // The stored time comes from now(), the same clock used for the freshness check.
  battery_ = batterySample{phone, now(), answer};
  return answer;
}

}  // namespace oxae
