#pragma once
// The phone connection: pairing (by code or QR), connecting, the phones in reach, the
// app list with its icons, and the battery. One per engine; each operation answers the
// JSON of its route or fails with the user's message.
//
// Locks, always taken in this order: pairingLock, operation, iconLock, serverLock; then
// at most the leaf lock of the plain fields, which is never held while ADB runs.
// batteryLock stands alone (it takes only the leaf lock).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/thread_safety.h"
#include "engine/phone/adb.h"
#include "engine/phone/phone_rules.h"

namespace oxae {

class phoneService {
 public:
  using clock = std::chrono::steady_clock;

  struct seams {
    adbRunner adb;                        // required
    std::filesystem::path programFolder;  // holds vendor/ (the scrcpy server, the icon helper)
    // Open app and mirror sessions; none when unset.
    std::function<int()> openSessions;
    std::function<clock::time_point()> now;                    // steady_clock::now when unset
    std::function<status(void* buffer, std::size_t size)> random;  // secureRandom when unset
    // Puts the scrcpy server on the phone before it runs there; pushServer when unset.
    std::function<status(const std::string& serial)> ensureServer;
  };

  explicit phoneService(seams parts);
  phoneService(const phoneService&) = delete;
  phoneService& operator=(const phoneService&) = delete;

  // The routes. Bodies are the request's JSON; anything that is not the expected member
  // counts as missing.
  result<orderedJson> connect(const orderedJson& body);         // POST /api/connect {"endpoint"}
  result<orderedJson> pair(const orderedJson& body);            // POST /api/pair {"endpoint", "code"}
  result<orderedJson> pairingStart();                           // POST /api/pairing/start
  result<orderedJson> pairingStatus(const orderedJson& body);   // POST /api/pairing/status {"id"}
  result<orderedJson> pairingCancel(const orderedJson& body);   // POST /api/pairing/cancel {"id"}
  result<orderedJson> devices();                                // GET /api/devices
  result<orderedJson> apps();                                   // GET /api/apps
  result<orderedJson> icons(const orderedJson& body);           // POST /api/icons {"packages"}
  result<orderedJson> battery();                                // GET /api/battery

  // For the engine's cleanup task: forgets an expired QR pairing unless the pairing
  // lock is busy.
  void dropExpiredPairing();

  // For the engine's other parts.
  std::string serial() const;
  // Whether "adb -s SERIAL get-state" answers "device" within 3 s; false without a phone.
  bool online();
  // The app's label when the current list was read from the current phone and holds it.
  std::optional<std::string> appLabel(std::string_view package) const;
  // {"reader", "cached", "errors", "apkFallbacks"} for the diagnostics.
  orderedJson iconDiagnostics() const;
  // Pushes the scrcpy server file to the phone once per serial (40 s) under serverLock.
  status pushServer(const std::string& serial);
  // One ADB command through this service's runner, for the engine's other parts
  // (sessions, the terminal, clean-up at shutdown with its own context in call.ctx).
  result<std::string> run(const adbCall& call) { return seams_.adb(call); }

  static constexpr const char* serverRemotePath = "/data/local/tmp/phone-desktop-5.0.1.jar";
  static constexpr const char* serverVersion = "5.0.1";

  // ADB work that must not overlap: connect, pairing, devices, apps, icons here, and
  // the session start-up pushes and installs of the other parts.
  mutex pairingLock ACQUIRED_BEFORE(operation);
  mutex operation ACQUIRED_BEFORE(iconLock);
  mutex iconLock ACQUIRED_BEFORE(serverLock);
  mutex serverLock;
  mutex batteryLock;

 private:
  struct qrPairing {
    std::string id;
    std::string service;
    std::string password;
    clock::time_point expires;
  };
  struct batterySample {
    std::string serial;
    clock::time_point time;
    orderedJson answer;
  };

  clock::time_point now() const { return seams_.now(); }
  // Forgets a QR pairing past its expiry; true when it did.
  bool dropIfExpired() REQUIRES(pairingLock);
  result<std::string> adb(std::vector<std::string> args, std::chrono::milliseconds limit, std::string input = {});
  result<orderedJson> pairedAnswer(const std::vector<mdnsService>& services, const std::string& endpoint);
  status pushIconHelper(const std::string& serial) REQUIRES(iconLock);
  // Runs the icon helper with these arguments and keeps what it prints for the wanted
  // packages; the number of icons it added.
  result<int> runIconHelper(const std::string& serial, const std::vector<std::string>& wanted,
                            const std::vector<std::string>& helperArgs, std::chrono::milliseconds limit)
      REQUIRES(iconLock) EXCLUDES(fieldsMu_);
  void iconFallback(const std::string& serial, const std::vector<std::string>& missing) REQUIRES(iconLock)
      EXCLUDES(fieldsMu_);
  void noteIconError(const std::string& key, std::string_view text) EXCLUDES(fieldsMu_);
  std::vector<std::string> uncached(const std::string& serial, const std::vector<std::string>& packages) const
      EXCLUDES(fieldsMu_);

  seams seams_;

  std::optional<qrPairing> qr_ GUARDED_BY(pairingLock);
  std::set<std::string> uploaded_ GUARDED_BY(serverLock);
  std::set<std::string> iconUploaded_ GUARDED_BY(iconLock);
  std::optional<batterySample> battery_ GUARDED_BY(batteryLock);

  // The leaf lock of the fields read at any time, also while icon work runs.
  mutable mutex fieldsMu_;
  std::string serial_ GUARDED_BY(fieldsMu_);
  std::vector<appEntry> apps_ GUARDED_BY(fieldsMu_);
  std::string appSerial_ GUARDED_BY(fieldsMu_);
  // (serial, package) to a PNG data URL.
  std::map<std::pair<std::string, std::string>, std::string> iconCache_ GUARDED_BY(fieldsMu_);
  std::map<std::string, std::string> iconErrors_ GUARDED_BY(fieldsMu_);
  int iconFallbacks_ GUARDED_BY(fieldsMu_) = 0;
};

}  // namespace oxae
