/*
 * Finds the ADB program and runs single commands through it. findAdb gathers candidate paths
 * through an adbLookup, whose environment and file checks systemAdbLookup takes from the real
 * process. It returns the first candidate that is usable. makeAdbRunner binds a path and a context
 * into a function that runs one adbCall, turns a time-out and a missing program into fixed texts,
 * and passes output through utf8Repaired. A non-zero exit goes through adbFailureText, which
 * repairs, trims and shortens the error text with lastCharacters.
 */
#include "engine/phone/adb.h"

#include <cstdlib>
#include <system_error>

#include "base/adb_pair.h"
#include "base/child_process.h"

namespace oxae {
namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// Names per platform: the program file, the PATH list separator and the home-folder variable used
// by the last SDK fallback in findAdb.
constexpr const char* adbName = "adb.exe";
constexpr char pathListSeparator = ';';
constexpr const char* homeVariable = "USERPROFILE";
#else
constexpr const char* adbName = "adb";
constexpr char pathListSeparator = ':';
constexpr const char* homeVariable = "HOME";
#endif

constexpr const char* adbFailedText = "ADB gagal.";
constexpr std::size_t failureTail = 1600;

std::string_view trimmed(std::string_view text) {
  const auto space = " \t\r\n\v\f";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Paths travel as UTF-8 text; going through std::u8string makes the path read the bytes as UTF-8
// rather than in the native narrow encoding, and toUtf8 turns them back.
fs::path fromUtf8(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string toUtf8(const fs::path& path) {
  auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The per-user application data folder (LOCALAPPDATA; on Linux the XDG data folder).
std::optional<fs::path> localData(const adbLookup& lookup) {
#ifdef _WIN32
  if (auto value = lookup.env("LOCALAPPDATA")) return fromUtf8(*value);
#else
  if (auto value = lookup.env("XDG_DATA_HOME")) return fromUtf8(*value);
  if (auto home = lookup.env("HOME")) return fromUtf8(*home) / ".local" / "share";
#endif
  return std::nullopt;
}

}  // namespace

std::string utf8Repaired(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
    unsigned char lead = data[i];
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // no overlong forms
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    }
    std::size_t valid = 0;
    if (length > 0) {
      valid = 1;
      // Checks continuation bytes until the sequence is complete, a byte falls outside its allowed
      // range, or the text ends.
      while (valid < length && i + valid < size) {
        unsigned char next = data[i + valid];
        unsigned char from = valid == 1 ? low : 0x80, to = valid == 1 ? high : 0xBF;
        if (next < from || next > to) break;
        ++valid;
      }
    }
    if (length > 0 && valid == length) {
      out.append(bytes.substr(i, length));
      i += length;
      continue;
    }
    // The bytes read so far form one invalid sequence.
    out += "\xEF\xBF\xBD";
    // Example: the truncated sequence E2 82 at the end of the text has valid 2 of length 3, so
    // both bytes become one replacement; a stray 80 has length 0 and advances by one.
    i += valid > 0 ? valid : 1;
  }
  return out;
}

std::string lastCharacters(std::string_view text, std::size_t count) {
  std::size_t start = text.size();
  std::size_t taken = 0;
  // Each step back takes one whole character, skipping its continuation bytes to reach its lead
  // byte. Example: "aé" with count 1 yields the two bytes of é; count 0 yields an empty string.
  while (start > 0 && taken < count) {
    --start;
    // A continuation byte belongs to the character that starts before it.
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    ++taken;
  }
  return std::string(text.substr(start));
}

std::string adbFailureText(std::string_view out, std::string_view err) {
  // The error stream is preferred; the output counts only when the error stream, once repaired and
  // trimmed, is empty.
  for (auto stream : {err, out}) {
    std::string text = utf8Repaired(stream);
    auto kept = trimmed(text);
    if (!kept.empty()) return lastCharacters(kept, failureTail);
  }
  return adbFailedText;
}

adbRunner makeAdbRunner(fs::path adb, contextPtr ctx) {
  return [adb = std::move(adb), ctx = std::move(ctx)](const adbCall& call) -> result<std::string> {
    std::vector<std::string> args{toUtf8(adb)};
    args.insert(args.end(), call.args.begin(), call.args.end());
    // The program path comes first, then the call's arguments, and the call's own context, when
    // set, is watched instead of the runner's.
    auto run = runCaptured(args, call.input, call.limit, call.ctx ? call.ctx : ctx);
    if (!run) {
      if (isTimeLimit(run.error())) return fail(adbTimeoutText);
      std::error_code missing;
      // The file is checked only after a failed run, so a missing program gets its own text naming
      // the path; other failures pass through unchanged.
      if (!fs::is_regular_file(adb, missing)) return fail("ADB belum ditemukan: " + toUtf8(adb));
      return std::unexpected(run.error());
    }
    if (run->exitCode != 0) return fail(adbFailureText(run->out, run->err));
    return utf8Repaired(run->out);
  };
}

adbLookup systemAdbLookup(fs::path programFolder) {
  adbLookup lookup;
  lookup.programFolder = std::move(programFolder);
  lookup.env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    // An empty variable counts as unset, so an empty PATH or PHONE_ADB adds no candidate.
    if (!value || !*value) return std::nullopt;
    return std::string(value);
  };
  lookup.isFile = [](const fs::path& path) {
    std::error_code ignored;
    return fs::is_regular_file(path, ignored);
  };
  lookup.canPair = adbCanPair;
  return lookup;
}

fs::path findAdb(const adbLookup& lookup) {
  std::vector<fs::path> candidates;
  auto add = [&](fs::path path) {
    // Candidates are compared after lexical normalisation, so a path reached twice, for example
    // through PHONE_ADB and PATH, is tried once, at its first place.
    path = path.lexically_normal();
    for (const auto& seen : candidates) {
      if (seen == path) return;
    }
    candidates.push_back(std::move(path));
  };

  if (auto chosen = lookup.env("PHONE_ADB")) {
    std::string_view text = *chosen;
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    if (!text.empty()) add(fromUtf8(std::string(text)));
  }
  for (const char* folder : {"platform-tools", "tools/platform-tools", "vendor/platform-tools"}) {
    add(lookup.programFolder / fs::path(folder) / adbName);
  }
  for (const char* variable : {"ANDROID_HOME", "ANDROID_SDK_ROOT"}) {
    if (auto sdk = lookup.env(variable)) add(fromUtf8(*sdk) / "platform-tools" / adbName);
  }
  if (auto data = localData(lookup)) add(*data / "Android" / "Sdk" / "platform-tools" / adbName);
  if (auto path = lookup.env("PATH")) {
    std::string_view list = *path;
    while (!list.empty()) {
      auto end = list.find(pathListSeparator);
      std::string_view entry = list.substr(0, end);
      // A PATH entry wrapped in quotes is unwrapped; an empty entry, as between two separators, is
      // skipped.
      if (entry.size() >= 2 && entry.front() == '"' && entry.back() == '"') entry = entry.substr(1, entry.size() - 2);
      if (!entry.empty()) add(fromUtf8(std::string(entry)) / adbName);
      if (end == std::string_view::npos) break;
      list.remove_prefix(end + 1);
    }
  }

  // The first candidate, in the order added, that exists and passes canPair wins; an existing ADB
  // that cannot pair is passed over.
  for (const auto& candidate : candidates) {
    if (lookup.isFile(candidate) && lookup.canPair(candidate)) return candidate;
  }

  // No usable ADB: the returned path is built from the first of ANDROID_HOME, ANDROID_SDK_ROOT,
  // the local data folder, the home folder, or a relative Android/Sdk.
  fs::path sdk;
  if (auto home = lookup.env("ANDROID_HOME")) {
    sdk = fromUtf8(*home);
  } else if (auto root = lookup.env("ANDROID_SDK_ROOT")) {
    sdk = fromUtf8(*root);
  } else if (auto data = localData(lookup)) {
    sdk = *data / "Android" / "Sdk";
  } else if (auto home = lookup.env(homeVariable)) {
    sdk = fromUtf8(*home) / "Android" / "Sdk";
  } else {
    sdk = fs::path("Android") / "Sdk";
  }
  return (sdk / "platform-tools" / adbName).lexically_normal();
}

}  // namespace oxae
