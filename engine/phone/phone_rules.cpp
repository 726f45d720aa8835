/*
 * Checks and parses text that goes to and from the phone: endpoints and package names, and the
 * output of adb commands for mDNS services, devices, installed apps, icons, APK paths, the battery
 * and pairing. All parsing goes through lines, which splits on newline and drops a trailing
 * carriage return, and fields, which splits on ASCII whitespace. Lines that do not fit are skipped
 * rather than failing the whole output. Only the app list orders text beyond ASCII, through
 * caseFolded.
 */
#include "engine/phone/phone_rules.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>

#include "base/hash.h"
#include "engine/phone/case_fold.h"

namespace oxae {
namespace {

constexpr const char* endpointFormText = "Masukkan IPv4:port dari halaman Debugging nirkabel, misalnya 192.168.1.65:45173.";
constexpr const char* endpointAddressText = "Gunakan alamat IP lokal HP dan port yang valid.";
constexpr const char* packageText = "Nama paket aplikasi tidak valid.";

constexpr std::size_t packageLimit = 200;
constexpr std::size_t iconBase64Limit = 100000;
constexpr std::size_t apkPathLimit = 600;
constexpr std::size_t apkPathsPerPackage = 8;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isWord(char c) { return isDigit(c) || isLetter(c) || c == '_'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// A final newline adds no empty line, but empty lines in the middle are kept as empty views.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Strips one trailing dot only, as ends a fully qualified name.
std::string_view withoutTrailingDot(std::string_view text) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

bool digitsBetween(std::string_view text, std::size_t least, std::size_t most) {
  return text.size() >= least && text.size() <= most && std::ranges::all_of(text, isDigit);
}

// Callers pass digits already checked by digitsBetween, at most five, so the value fits in an int;
// a failed conversion leaves 0.
int numberOf(std::string_view digits) {
  int value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return value;
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool instanceName(std::string_view name) {
  return !name.empty() && name.size() <= 128 &&
         std::ranges::all_of(name, [](char c) { return isDigit(c) || isLetter(c) || c == '_' || c == '-'; });
}

// The whole trimmed text must be one decimal integer in int range; "80%", "" or a value past int
// give none.
std::optional<int> integerValue(std::string_view text) {
  text = trimmed(text);
  int value = 0;
  auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (problem != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

status checkEndpoint(std::string_view endpoint) {
  // Form first: four groups of 1-3 digits, a colon, 1-5 digits.
  auto colon = endpoint.find(':');
  if (colon == std::string_view::npos) return fail(endpointFormText);
  std::string_view address = endpoint.substr(0, colon);
  std::string_view port = endpoint.substr(colon + 1);
  std::array<std::string_view, 4> octets;
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    auto dot = address.find('.', start);
    std::string_view part = address.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A fifth dot-separated part, or any part that is not 1 to 3 digits, fails the form;
    // "1.2.3.4.5:80" stops at its fifth part.
    if (count == octets.size() || !digitsBetween(part, 1, 3)) return fail(endpointFormText);
    octets[count++] = part;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 4 || !digitsBetween(port, 1, 5)) return fail(endpointFormText);

  std::array<int, 4> value{};
  for (std::size_t i = 0; i < 4; ++i) {
    // Leading zeros read as octal in some parsers: such an address is refused outright.
    if (octets[i].size() > 1 && octets[i].front() == '0') return fail(endpointAddressText);
    value[i] = numberOf(octets[i]);
    if (value[i] > 255) return fail(endpointAddressText);
  }
  const bool privateNetwork = value[0] == 10 || (value[0] == 172 && value[1] >= 16 && value[1] <= 31) ||
                              (value[0] == 192 && value[1] == 168);
  const int portNumber = numberOf(port);
  if (!privateNetwork || portNumber < 1 || portNumber > 65535) return fail(endpointAddressText);
  return {};
}

bool validEndpoint(std::string_view endpoint) { return checkEndpoint(endpoint).has_value(); }

// Everything before the first colon; the whole text when there is none.
std::string endpointHost(std::string_view endpoint) { return std::string(endpoint.substr(0, endpoint.find(':'))); }

bool validPackage(std::string_view package) {
  // Example: "com.example" passes, while "example" has one segment, "1a.b" starts with a digit and
  // "a..b" has an empty segment. Only the first character of the whole name must be a letter;
  // later segments may start with a digit or underscore.
  if (package.empty() || package.size() > packageLimit || !isLetter(package.front())) return false;
  std::size_t segments = 0;
  std::size_t start = 0;
  while (true) {
    auto dot = package.find('.', start);
    std::string_view part = package.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || !std::ranges::all_of(part, isWord)) return false;
    ++segments;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return segments >= 2;
}

status checkPackage(std::string_view package) {
  if (!validPackage(package)) return fail(packageText);
  return {};
}

std::vector<mdnsService> parseMdnsServices(std::string_view output) {
  std::vector<mdnsService> out;
  for (auto line : lines(output)) {
    auto parts = fields(line);
    // Exactly three fields: the instance name, the service type and the endpoint. The dots ending
    // the first two are dropped, and a line whose endpoint fails checkEndpoint is skipped.
    if (parts.size() != 3) continue;
    auto name = withoutTrailingDot(parts[0]);
    if (!instanceName(name) || !validEndpoint(parts[2])) continue;
    out.push_back({std::string(name), std::string(withoutTrailingDot(parts[1])), std::string(parts[2])});
  }
  return out;
}

std::vector<deviceLine> parseDeviceLines(std::string_view output) {
  std::vector<deviceLine> out;
  for (auto line : lines(output)) {
    // The heading and lines starting with * carry no device. Each kept line gives serial and
    // state, with the model taken from a later model: field; the last such field wins.
    if (line.starts_with("List of devices") || line.starts_with("*")) continue;
    auto parts = fields(line);
    if (parts.size() < 2) continue;
    deviceLine device{std::string(parts[0]), std::string(parts[1]), {}};
    for (std::size_t i = 2; i < parts.size(); ++i) {
      if (parts[i].starts_with("model:")) device.model = std::string(parts[i].substr(6));
    }
    out.push_back(std::move(device));
  }
  return out;
}

std::vector<appEntry> parseAppList(std::string_view output) {
  std::vector<appEntry> found;
  std::map<std::string, std::size_t> position;
  // A package seen again keeps its first place but takes the later label; an empty label adds
  // nothing.
  auto keep = [&](std::string label, std::string package) {
    if (label.empty()) return;
    if (auto seen = position.find(package); seen != position.end()) {
      found[seen->second].label = std::move(label);
      return;
    }
    position.emplace(package, found.size());
    found.push_back({std::move(label), std::move(package)});
  };

  // A marker line waits for the next: scrcpy puts the package of a label of 30 or more
  // characters on a line of its own, and such a label may itself end in a dotted word.
  struct markerLine {
    std::string whole;               // everything after the marker
    std::optional<appEntry> parsed;  // label and package, when the line has both
  };
  std::optional<markerLine> waiting;
  // A marker line that got no package line after it is kept only when it parsed on its own.
  auto settle = [&] {
    if (waiting && waiting->parsed) keep(waiting->parsed->label, waiting->parsed->package);
    waiting.reset();
  };

  for (auto line : lines(output)) {
    auto content = trimmed(line);
    // A marker is - or * followed by whitespace; its last word is taken as the package only when
    // it is a valid package name.
    if (content.size() >= 2 && (content.front() == '-' || content.front() == '*') && isSpace(content[1])) {
      settle();
      auto rest = trimmed(content.substr(1));
      markerLine marker{std::string(rest), std::nullopt};
      auto gap = rest.find_last_of(" \t");
      if (gap != std::string_view::npos) {
        auto label = trimmed(rest.substr(0, gap));
        auto package = rest.substr(gap + 1);
        if (!label.empty() && validPackage(package)) marker.parsed = appEntry{std::string(label), std::string(package)};
      }
      waiting = std::move(marker);
      continue;
    }
    // The package line must be indented and hold one valid package name. Example: "- A very long
    // application label" followed by "    com.example.app" keeps the whole marker text as the
    // label.
    if (waiting && !content.empty() && line.size() > content.size() && isSpace(line.front()) &&
        fields(content).size() == 1 && validPackage(content)) {
      keep(waiting->whole, std::string(content));
      waiting.reset();
      continue;
    }
    // Any other line ends the wait.
    settle();
  }
  settle();

  // Labels are in every script: "Ärzte" sorts with "ärzte", not after "Zoom".
  std::vector<std::pair<std::u32string, appEntry>> keyed;
  keyed.reserve(found.size());
  for (auto& app : found) keyed.emplace_back(caseFolded(app.label), std::move(app));
  // Stable, so labels that fold alike stay in the order first found; the order is by folded code
  // point, not by any locale.
  std::ranges::stable_sort(keyed, [](const auto& a, const auto& b) { return a.first < b.first; });
  found.clear();
  for (auto& [key, app] : keyed) found.push_back(std::move(app));
  return found;
}

std::vector<iconLine> parseIconLines(std::string_view output) {
  std::vector<iconLine> out;
  for (auto line : lines(output)) {
    auto first = line.find('\t');
    if (first == std::string_view::npos) continue;
    auto second = line.find('\t', first + 1);
    // Exactly two tabs: kind, package and value; a tab inside the value drops the line.
    if (second == std::string_view::npos || line.find('\t', second + 1) != std::string_view::npos) continue;
    auto kind = line.substr(0, first);
    iconLine entry;
    if (kind == "PHONE_ICON") {
      entry.isError = false;
    } else if (kind == "PHONE_ICON_ERROR") {
      entry.isError = true;
    } else {
      continue;
    }
    entry.package = std::string(line.substr(first + 1, second - first - 1));
    entry.value = std::string(line.substr(second + 1));
    out.push_back(std::move(entry));
  }
  return out;
}

bool acceptableIcon(std::string_view base64) {
  if (base64.empty() || base64.size() > iconBase64Limit) return false;
  auto bytes = base64Decode(base64);
  // At most 100000 base64 characters that decode to bytes starting with the eight-byte signature
  // shown.
  return bytes && bytes->starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8));
}

bool acceptableApkPath(std::string_view path) {
  if (path.size() > apkPathLimit) return false;
  static constexpr std::array<std::string_view, 9> roots{"/data/app/", "/system/", "/system_ext/",
                                                         "/product/",  "/vendor/", "/odm/",
                                                         "/oem/",      "/apex/",   "/mnt/expand/"};
  std::string_view rest;
  bool rooted = false;
  for (auto root : roots) {
    if (path.starts_with(root)) {
      rest = path.substr(root.size());
      rooted = true;
      break;
    }
  }
  // The part after the root must be longer than ".apk" and end in it, and use only word characters
  // and . / ~ + = @ -.
  if (!rooted || rest.size() <= 4 || !rest.ends_with(".apk")) return false;
  const bool allowed = std::ranges::all_of(rest, [](char c) {
    return isWord(c) || c == '.' || c == '/' || c == '~' || c == '+' || c == '=' || c == '@' || c == '-';
  });
  if (!allowed) return false;
  std::size_t start = 0;
  // Any path segment that is exactly .. is refused, so "/data/app/../x.apk" fails here even though
  // its characters pass.
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(start, slash - start) == "..") return false;
    start = slash + 1;
  }
  return true;
}

std::vector<std::string> acceptedApkPaths(std::string_view output) {
  std::vector<std::string> paths;
  for (auto line : lines(output)) {
    auto content = trimmed(line);
    if (!content.starts_with("package:")) continue;
    auto path = content.substr(8);
    if (!acceptableApkPath(path)) continue;
    // Duplicates keep their first place. base.apk paths then move ahead of the others, each group
    // keeping its order, and only the first eight survive.
    if (std::ranges::find(paths, path) != paths.end()) continue;
    paths.emplace_back(path);
  }
  std::ranges::stable_partition(paths, [](const std::string& path) { return path.ends_with("/base.apk"); });
  if (paths.size() > apkPathsPerPackage) paths.resize(apkPathsPerPackage);
  return paths;
}

batteryReading parseBattery(std::string_view output) {
  std::optional<int> level, scale, status;
  for (auto line : lines(output)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto key = trimmed(line.substr(0, colon));
    auto value = integerValue(line.substr(colon + 1));
    if (key == "level") level = value;
    if (key == "scale") scale = value;
    if (key == "status") status = value;
  }
  batteryReading reading;
  // A level is set only when 0 ≤ level ≤ scale and 0 < scale ≤ 10000; otherwise reading.level
  // keeps its default. Example: level 3 of scale 8 gives 37.5, rounded to 38; level 1 of scale 200
  // gives 0.5, rounded to 0.
  if (level && scale && *scale > 0 && *scale <= 10000 && *level >= 0 && *level <= *scale) {
    // Halves go to the even neighbour.
    reading.level = static_cast<int>(std::nearbyint(*level * 100.0 / *scale));
  }
  // Status values 2 and 5 count as charging; a missing status means not charging.
  reading.charging = status && (*status == 2 || *status == 5);
  return reading;
}

namespace {
// adb pair prints "Failed: …" for every failure, one of which quotes the success phrase.
bool reportsFailure(const std::string& lowered) { return lowered.find("failed:") != std::string::npos; }
}  // namespace

bool reportsPaired(std::string_view output) {
  const std::string text = lowerAscii(output);
  // Plain substring search after ASCII lowering, so the phrase counts even inside a longer word.
  return !reportsFailure(text) && text.find("successfully paired") != std::string::npos;
}

bool reportsPairedWord(std::string_view output) {
  const std::string text = lowerAscii(output);
  if (reportsFailure(text)) return false;
  constexpr std::string_view phrase = "successfully paired";
  // The phrase must stand as whole words: in "unsuccessfully paired" a word character precedes it
  // and it does not count, while "Successfully paired to x" does.
  for (auto at = text.find(phrase); at != std::string::npos; at = text.find(phrase, at + 1)) {
    const bool before = at == 0 || !isWord(text[at - 1]);
    const auto after = at + phrase.size();
    if (before && (after == text.size() || !isWord(text[after]))) return true;
  }
  return false;
}

}  // namespace oxae
