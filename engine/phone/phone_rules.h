#pragma once
// What the phone connection accepts from users and reads from ADB's output.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace oxae {

// "IPv4:port" of a phone on the local network: a private (RFC 1918) address and a port
// from 1 to 65535. The error is the user's message for a wrong form or a wrong address.
status checkEndpoint(std::string_view endpoint);
bool validEndpoint(std::string_view endpoint);
// The address part of a valid endpoint.
std::string endpointHost(std::string_view endpoint);

// An Android package name of at most 200 characters.
status checkPackage(std::string_view package);
bool validPackage(std::string_view package);

// One line of "adb mdns services" whose instance name and endpoint are valid; the type
// without its trailing ".".
struct mdnsService {
  std::string name;
  std::string type;
  std::string endpoint;
};
std::vector<mdnsService> parseMdnsServices(std::string_view output);

inline constexpr std::string_view pairingServiceType = "_adb-tls-pairing._tcp";
inline constexpr std::string_view connectServiceType = "_adb-tls-connect._tcp";

// One phone line of "adb devices -l": serial, state and the model field (empty if none).
struct deviceLine {
  std::string serial;
  std::string state;
  std::string model;
};
std::vector<deviceLine> parseDeviceLines(std::string_view output);

struct appEntry {
  std::string label;
  std::string package;
};
// The scrcpy server's app list: one entry per package (the last seen, at the place of
// the first), sorted by label without regard to case. Long labels put the package on
// a line of its own, which is read too.
std::vector<appEntry> parseAppList(std::string_view output);

// One line of the icon helper's output.
struct iconLine {
  bool isError = false;
  std::string package;  // or "context" for an error of the helper itself
  std::string value;    // the Base64 PNG, or the error message
};
std::vector<iconLine> parseIconLines(std::string_view output);
// Whether the Base64 text decodes strictly to a PNG image (and is short enough).
bool acceptableIcon(std::string_view base64);

// The APK paths of "pm path" output that the icon helper may read: at most 8, base.apk
// first, each under a system or app folder, without ".." segments.
std::vector<std::string> acceptedApkPaths(std::string_view output);
bool acceptableApkPath(std::string_view path);

// "dumpsys battery": the level in percent (none when level or scale is out of range)
// and whether it is charging.
struct batteryReading {
  std::optional<int> level;
  bool charging = false;
};
batteryReading parseBattery(std::string_view output);

// Whether "successfully paired" occurs as words, in any letter case. Never when adb also
// reports a failure ("Failed: Successfully paired but server returned unknown response").
bool reportsPairedWord(std::string_view output);
// Whether "successfully paired" occurs anywhere, in any letter case; never beside "Failed:".
bool reportsPaired(std::string_view output);

}  // namespace oxae
