// Commands that reach the phone: shell, push, install and uninstall.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "tests/support/fake-adb/fake_adb.h"
#include "tests/support/fake-adb/sha256.h"

namespace oxae::fakeAdb {
namespace {

// Usage errors have empty stdout, the message on stderr prefixed with "adb: ", and exit status 1.
reply usage(const std::string& message) { return {"", "adb: " + message + "\n", 1}; }

// The check ignores case, so "APP.APK" counts; a path shorter than four characters never does.
bool endsWithApk(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  std::transform(tail.begin(), tail.end(), tail.begin(), ::tolower);
  return tail == ".apk";
}

// Only '/' is a separator; a path without one is returned whole.
std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct localFile {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
};

// Reads a regular file's size and digest; none when it is missing or not a file.
std::optional<localFile> readLocal(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  sha256 digest;
  localFile file{path, 0, ""};
  char buffer[65536];
  // Loops until a read yields nothing; the gcount test keeps the last short block, which sets
  // failbit but still delivered bytes.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    digest.add(std::string_view(buffer, static_cast<std::size_t>(in.gcount())));
    file.size += static_cast<std::uint64_t>(in.gcount());
  }
  file.sha256 = digest.hex();
  return file;
}

// The default packages.json: installed maps a package name to its record, and removed lists names
// taken off the phone.
json packagesEmpty() { return json{{"installed", json::object()}, {"removed", json::array()}}; }

// Parses adb's own options, then sends the remaining words as one command line to phoneShell,
// reshaping the answer as a terminal would when a PTY is in effect.
reply shell(call& c) {
  // adb's own shell options; the first other word starts the remote command.
  int ttys = 0;
  bool noPty = false;
  std::size_t i = 1;
  for (; i < c.args.size(); ++i) {
    const std::string& word = c.args[i];
    // An empty word, a lone '-' or a word not starting with '-' ends option parsing and begins the
    // remote command.
    if (word.size() < 2 || word[0] != '-') break;
    if (word == "--") {
      ++i;
      break;
    }
    // Options may be clustered, as in "-tT"; each letter is checked in turn.
    for (std::size_t k = 1; k < word.size(); ++k) {
      char option = word[k];
      if (option == 'e') {
        // -e takes the rest of its word or, when that is empty, the next word; either way the rest
        // of the word is used up, hence the break below.
        std::string value = word.substr(k + 1);
        if (value.empty()) {
          if (i + 1 >= c.args.size()) return {"", "adb shell: option requires an argument -- 'e'\n", 1};
          value = c.args[++i];
        }
        if (value.size() != 1 && value != "none") return usage("-e requires a single-character argument or 'none'");
        break;
      }
      if (option == 't') {
        ++ttys;
      } else if (option == 'T') {
        noPty = true;
      } else if (option != 'n' && option != 'x') {
        return {"", std::string("adb shell: invalid option -- '") + option + "'\n", 1};
      }
    }
  }
  // The server and device are reached only after the options parse, so an option error never
  // reaches the device lookup.
  c.contactServer();
  std::string error;
  auto device = c.target(error);
  if (!device) return usage(error);
  std::string line = joined(c.args, i);
  std::string notice;
  // A PTY needs -t twice, or -t once with stdin a terminal, and -T overrides both. For example,
  // "shell -t ls" run from a pipe gets no PTY and the notice below.
  bool pty = !noPty && (ttys >= 2 || (ttys == 1 && ::isatty(STDIN_FILENO)));
  if (!noPty && ttys == 1 && !::isatty(STDIN_FILENO)) {
    notice =
        "Remote PTY will not be allocated because stdin is not a terminal.\n"
        "Use multiple -t options to force remote PTY allocation.\n";
  }
  // With no command words the call fails with exit 1, the notice kept in front of the message.
  if (line.empty()) return {"", notice + "fake-adb: interactive shells are not simulated yet\n", 1};
  reply answer = phoneShell(c, *device, line);
  answer.err = notice + answer.err;
  if (!pty) return answer;
  // A terminal merges both streams and ends lines with CR LF.
  std::string merged = answer.out + answer.err;
  std::string out;
  for (char ch : merged) {
    if (ch == '\n') out += '\r';
    out += ch;
  }
  return {out, "", answer.exit};
}

// Non-option words are collected; the last is the destination and the rest are sources. Each
// source is logged to pushed.jsonl, which wasPushed reads.
reply push(call& c) {
  std::vector<std::string> sources;
  bool flagsDone = false;
  for (std::size_t i = 1; i < c.args.size(); ++i) {
    const std::string& word = c.args[i];
    // After "--", and for an empty word or one not starting with '-', the word is a path.
    if (flagsDone || word.empty() || word[0] != '-') {
      sources.push_back(word);
    } else if (word == "--") {
      flagsDone = true;
    } else if (word == "-z") {
      if (i + 1 >= c.args.size()) return usage("-z requires an argument");
      // Skips -z's argument, which has no other effect.
      ++i;
    } else if (word != "-p" && word != "-a" && word != "-Z" && word != "-n" && word != "--sync") {
      return usage("unrecognized option '" + word + "'");
    }
  }
  // At least one source plus a destination.
  if (sources.size() < 2) return usage("push requires an argument");
  std::string destination = sources.back();
  sources.pop_back();
  c.contactServer();
  std::string error;
  auto device = c.target(error);
  // The sync client prints its errors on standard output.
  if (!device) return {"adb: error: failed to get feature set: " + error + "\n", "", 1};
  std::string out;
  std::uint64_t total = 0;
  auto started = std::chrono::steady_clock::now();
  for (const auto& source : sources) {
    auto file = readLocal(source);
    // A missing source stops the push with exit 1, keeping the lines already written; earlier
    // sources stay logged.
    if (!file) return {out + "adb: error: cannot stat '" + source + "': No such file or directory\n", "", 1};
    std::string remote = destination;
    // With several sources, or a destination ending in '/', the destination is a directory:
    // pushing a/x.bin and b/y.bin to /sdcard gives /sdcard/x.bin and /sdcard/y.bin.
    if (sources.size() > 1 || remote.ends_with('/')) {
      if (!remote.ends_with('/')) remote += '/';
      remote += baseName(source);
    }
    c.state.appendLine("pushed.jsonl", json{{"serial", device->serial},
                                            {"local", source},
                                            {"remote", remote},
                                            {"size", file->size},
                                            {"sha256", file->sha256},
                                            {"time", nowMilliseconds()}});
    // Time runs from the start of the whole push and is clamped to 1 ms, so the rate never divides
    // by zero.
    double seconds = std::max(
        0.001, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    char line[256];
    std::snprintf(line, sizeof line, ": 1 file pushed, 0 skipped. %.1f MB/s (%llu bytes in %.3fs)\n",
                  static_cast<double>(file->size) / seconds / 1e6, static_cast<unsigned long long>(file->size),
                  seconds);
    out += source + line;
    total += file->size;
  }
  if (sources.size() > 1) {
    double seconds = std::max(
        0.001, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    char line[256];
    std::snprintf(line, sizeof line, "%zu files pushed, 0 skipped. %.1f MB/s (%llu bytes in %.3fs)\n",
                  sources.size(), static_cast<double>(total) / seconds / 1e6, static_cast<unsigned long long>(total),
                  seconds);
    out += line;
  }
  return {out, "", 0};
}

// What installing this APK does: phone.json "installs" by the file's name, else "install".
json installOutcome(const json& phone, const std::string& apk) {
  if (phone.contains("installs") && phone["installs"].contains(baseName(apk))) return phone["installs"][baseName(apk)];
  if (phone.contains("install")) return phone["install"];
  return json::object();
}

// Splits the arguments into options and APKs, reads each APK's size and digest, looks up the
// scripted outcome for the first APK and logs the attempt to installs.jsonl whatever the result.
// Success with a package merges the outcome into packages.json.
reply install(call& c) {
  bool multiple = c.args[0] == "install-multiple";
  if (c.args.size() < 2) return usage(c.args[0] + " requires an argument");
  c.contactServer();
  std::string error;
  auto device = c.target(error);
  if (!device) return usage(error);

  std::vector<std::string> options;
  std::vector<std::string> apks;
  if (multiple) {
    std::size_t first = c.args.size();
    while (first > 1 && endsWithApk(c.args[first - 1])) --first;
    if (first == c.args.size()) return usage("need APK file on command line");
    options.assign(c.args.begin() + 1, c.args.begin() + static_cast<long>(first));
    apks.assign(c.args.begin() + static_cast<long>(first), c.args.end());
  } else {
    if (c.args.size() < 3 && c.args[1][0] == '-') return usage("install requires an apk argument");
    // The last word is the APK and every word between is an option.
    options.assign(c.args.begin() + 1, c.args.end() - 1);
    apks.push_back(c.args.back());
  }

  std::string out = multiple ? "" : "Performing Streamed Install\n";
  // Only plain install checks the suffix; install-multiple took only .apk words.
  if (!multiple && !endsWithApk(apks[0])) {
    return {out, "adb: filename doesn't end .apk or .apex: " + apks[0] + "\n", 1};
  }
  json files = json::array();
  for (const auto& apk : apks) {
    auto file = readLocal(apk);
    if (!file) {
      std::string shown = multiple ? "\"" + apk + "\"" : apk;
      return {out, "adb: failed to stat " + shown + ": No such file or directory\n", 1};
    }
    files.push_back(json{{"local", apk}, {"size", file->size}, {"sha256", file->sha256}});
  }

  json outcome = installOutcome(c.phone, apks[0]);
  // Without a scripted result the install succeeds with "Success"; an empty package leaves
  // packages.json untouched.
  std::string result = text(outcome, "result", "Success");
  std::string package = text(outcome, "package", "");
  c.state.appendLine("installs.jsonl", json{{"serial", device->serial},
                                            {"command", c.args[0]},
                                            {"options", options},
                                            {"files", files},
                                            {"result", result},
                                            {"package", package},
                                            {"time", nowMilliseconds()}});
  if (!result.starts_with("Success")) {
    if (multiple) return {out, "adb: failed to finalize session\n" + result + "\n", 1};
    return {out, "adb: failed to install " + apks[0] + ": " + result + "\n", 1};
  }
  if (!package.empty()) {
    // The outcome minus its result is merged over any earlier record, so fields from earlier
    // installs survive, and the package leaves the removed list so installedApps lists it again.
    json app = outcome;
    app.erase("result");
    c.state.updateFile("packages.json", packagesEmpty(), [&](json& packages) {
      json previous = packages["installed"].contains(package) ? packages["installed"][package] : json::object();
      previous.update(app);
      packages["installed"][package] = previous;
      json removed = json::array();
      for (const auto& name : packages["removed"]) {
        if (name != package) removed.push_back(name);
      }
      packages["removed"] = removed;
    });
  }
  return {out + result + "\n", "", 0};
}

reply uninstall(call& c) {
  if (c.args.size() < 2) return usage("uninstall requires an argument");
  c.contactServer();
  std::string error;
  auto device = c.target(error);
  if (!device) return usage(error);
  // The current client refuses -k outright and says how to do it through the shell.
  if (std::find(c.args.begin() + 1, c.args.end(), "-k") != c.args.end()) {
    return {
        "The -k option uninstalls the application while retaining the data/cache.\n"
        "At the moment, there is no way to remove the remaining data.\n"
        "You will have to reinstall the application with the same signature, and fully uninstall it.\n"
        "If you truly wish to continue, execute 'adb shell cmd package uninstall -k'.\n",
        "", 1};
  }
  // The package is the last word; any other words besides -k have no effect.
  std::string package = c.args.back();
  // Only a package installedApps lists can be removed; otherwise the failure goes to stdout with
  // exit 1.
  if (!installedApp(c, package)) return {"Failure [DELETE_FAILED_INTERNAL_ERROR]\n", "", 1};
  c.state.updateFile("packages.json", packagesEmpty(), [&](json& packages) {
    // The removed entry hides the package even when phone.json's apps still lists it.
    packages["installed"].erase(package);
    packages["removed"].push_back(package);
  });
  return {"Success\n", "", 0};
}

}  // namespace

// Lists phone.json's apps first, in their order, each overlaid by its packages.json record and
// skipped when removed, then packages.json installs not yet listed, each with its name set as
// package.
std::vector<json> installedApps(const call& c) {
  json packages = c.state.readFile("packages.json", packagesEmpty());
  std::vector<json> apps;
  auto removed = [&](const std::string& name) {
    for (const auto& entry : packages["removed"]) {
      if (entry == name) return true;
    }
    return false;
  };
  if (c.phone.contains("apps")) {
    for (const auto& app : c.phone["apps"]) {
      std::string name = text(app, "package", "");
      if (removed(name)) continue;
      json merged = app;
      if (packages["installed"].contains(name)) merged.update(packages["installed"][name]);
      apps.push_back(merged);
    }
  }
  for (const auto& [name, app] : packages["installed"].items()) {
    bool listed = std::any_of(apps.begin(), apps.end(), [&](const json& a) { return text(a, "package", "") == name; });
    if (listed || removed(name)) continue;
    json added = app;
    added["package"] = name;
    apps.push_back(added);
  }
  return apps;
}

std::optional<json> installedApp(const call& c, const std::string& package) {
  for (const auto& app : installedApps(c)) {
    if (text(app, "package", "") == package) return app;
  }
  return std::nullopt;
}

// Both serial and remote path must match exactly; the remote is the path push logged, base name
// included.
bool wasPushed(const call& c, const std::string& serial, const std::string& remote) {
  for (const auto& entry : c.state.readLines("pushed.jsonl")) {
    if (entry.value("serial", "") == serial && entry.value("remote", "") == remote) return true;
  }
  return false;
}

// Names the same five commands deviceCommand dispatches.
bool isDeviceCommand(const std::string& name) {
  for (const char* known : {"shell", "push", "install", "install-multiple", "uninstall"}) {
    if (name == known) return true;
  }
  return false;
}

reply deviceCommand(call& c) {
  const std::string& name = c.args[0];
  if (name == "shell") return shell(c);
  if (name == "push") return push(c);
  if (name == "uninstall") return uninstall(c);
  // Any other name goes to install, which handles both install and install-multiple, so only names
  // isDeviceCommand accepts should reach here.
  return install(c);
}

}  // namespace oxae::fakeAdb
