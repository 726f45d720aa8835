// The phone's shell: phone.json "shell" answers first, then the commands the phone
// engine relies on, answered from the simulated phone the way Android prints them.

#include <algorithm>
#include <map>

#include "tests/support/fake-adb/fake_adb.h"

namespace oxae::fakeAdb {
namespace {

// Only these two class names can start under app_process; any other name fails with
// ClassNotFoundException, as does a known class whose jar was not pushed.
constexpr const char* scrcpyClass = "com.genymobile.scrcpy.Server";
constexpr const char* iconClass = "PhoneIcons";

// Exit status 127 is what a shell gives for a command it cannot find. The message starts with the
// name of the shell running the command and then the first word exactly as it was typed.
reply notFound(const commandLine& command) {
  return {"", command.shellName + ": " + command.words[0] + ": inaccessible or not found\n", 127};
}

std::string defaultApkPath(const std::string& package) {
  return "/data/app/~~fakeadb==/" + package + "-fakeadb==/base.apk";
}

// An explicit "apkPaths" array replaces the default path completely, so an empty array yields no
// paths at all.
std::vector<std::string> apkPaths(const json& app) {
  std::vector<std::string> paths;
  if (app.contains("apkPaths")) {
    for (const auto& path : app["apkPaths"]) paths.push_back(path.get<std::string>());
    return paths;
  }
  paths.push_back(defaultApkPath(text(app, "package", "")));
  return paths;
}

// Java's String.length(): UTF-16 code units, which scrcpy pads its app names by.
std::size_t javaLength(const std::string& value) {
  // Counts UTF-8 lead bytes: a 4-byte sequence (code point above U+FFFF) counts as two units, a
  // surrogate pair, and every shorter sequence counts as one. For example, "Café" gives 4 and a
  // single emoji with lead byte 0xF0 gives 2.
  std::size_t units = 0;
  for (std::size_t i = 0; i < value.size();) {
    unsigned char lead = static_cast<unsigned char>(value[i]);
    // The byte count comes from the lead byte alone. A stray continuation byte (0x80–0xBF) counts
    // as a one-byte unit, so malformed input still ends the loop.
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
    units += length == 4 ? 2 : 1;
    i += length;
  }
  return units;
}

// Built from phone.json fields, falling back to a Pixel 7 on Android 14 when a field is absent.
std::string deviceLine(const json& phone) {
  return "[server] INFO: Device: [" + text(phone, "manufacturer", "Google") + "] " + text(phone, "brand", "google") +
         " " + text(phone, "model", "Pixel 7") + " (Android " + text(phone, "androidVersion", "14") + ")\n";
}

// The first argument must equal the phone's scrcpyVersion character for character. Otherwise the
// server prints its mismatch error on stdout and exits 1, before any options are read.
reply scrcpyServer(call& c, const std::vector<std::string>& args) {
  std::string serverVersion = text(c.phone, "scrcpyVersion", "5.0.1");
  std::string clientVersion = args.empty() ? "" : args[0];
  if (clientVersion != serverVersion) {
    return {"[server] ERROR: The server version (" + serverVersion + ") does not match the client (" + clientVersion +
                ")\n",
            "", 1};
  }
  // Every later argument must be key=value. A repeated key keeps its last value, and the first
  // argument without "=" ends the run with exit 1.
  std::map<std::string, std::string> options;
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto equals = args[i].find('=');
    if (equals == std::string::npos) {
      return {"[server] ERROR: Invalid key=value pair: \"" + args[i] + "\"\n", "", 1};
    }
    options[args[i].substr(0, equals)] = args[i].substr(equals + 1);
  }
  std::string out = deviceLine(c.phone);
  // Only list_apps=true is acted out. Reading a missing key through operator[] yields an empty
  // string, so a session without list_apps gets the device line followed by the error.
  if (options["list_apps"] != "true") {
    return {out + "[server] ERROR: fake-adb: screen sessions are not simulated yet\n", "", 1};
  }
  out += "[server] INFO: Processing Android apps... (this may take some time)\n";
  out += "[server] INFO: List of apps:";
  // Apps are listed in installedApps order. An app is skipped only when "launchable" is present
  // and false; a missing flag counts as launchable.
  for (const auto& app : installedApps(c)) {
    if (app.contains("launchable") && !app["launchable"].get<bool>()) continue;
    std::string label = text(app, "label", text(app, "package", ""));
    bool system = app.value("system", false);
    out += "\n ";
    // "*" marks a system app and "-" a user app, the marker scrcpy puts in front of each name.
    out += system ? "* " : "- ";
    out += label;
    std::size_t width = javaLength(label);
    // A long name pushes the package onto a line of its own, as scrcpy prints it.
    out += width < 30 ? std::string(30 - width, ' ') : "\n   " + std::string(30, ' ');
    out += " " + text(app, "package", "");
  }
  return {out + "\n", "", 0};
}

// The error key is checked first, so an app with both an icon and an error reports the error. For
// APK lookups, a plain "icon" serves when no "apkIcon" is set.
std::string iconLine(const std::string& package, const json& app, const char* iconKey, const char* errorKey) {
  if (app.contains(errorKey)) return "PHONE_ICON_ERROR\t" + package + "\t" + text(app, errorKey, "") + "\n";
  if (app.contains(iconKey)) return "PHONE_ICON\t" + package + "\t" + text(app, iconKey, "") + "\n";
  if (std::string(iconKey) == "apkIcon" && app.contains("icon")) {
    return "PHONE_ICON\t" + package + "\t" + text(app, "icon", "") + "\n";
  }
  return "PHONE_ICON_ERROR\t" + package + "\tno icon\n";
}

reply iconHelper(call& c, const std::vector<std::string>& args) {
  std::string out;
  // The context error line comes before any argument checks, so it also appears in front of the
  // usage reply.
  json helper = c.phone.contains("iconHelper") ? c.phone["iconHelper"] : json::object();
  if (helper.contains("contextError")) out += "PHONE_ICON_ERROR\tcontext\t" + text(helper, "contextError", "") + "\n";
  // With no arguments the helper exits 2, and stdout still carries any context error line.
  if (args.empty()) return {out, "usage: PhoneIcons PACKAGE... | PhoneIcons --apk PACKAGE APK... [--apk ...]\n", 2};
  // Package mode treats every argument as a package name. A missing package only adds an error
  // line, and the exit status stays 0.
  if (args[0] != "--apk") {
    for (const auto& package : args) {
      auto app = installedApp(c, package);
      if (!app) {
        out += "PHONE_ICON_ERROR\t" + package + "\tpackage not found\n";
        continue;
      }
      out += iconLine(package, *app, "icon", "iconError");
    }
    return {out, "", 0};
  }
  // --apk PACKAGE PATH... repeated: the icon read from the named APK files.
  std::size_t i = 0;
  while (i < args.size()) {
    // A group must start with "--apk" and name a package. A malformed group stops the whole run
    // with exit 2, keeping the lines already produced.
    if (args[i] != "--apk" || i + 1 >= args.size()) return {out, "PhoneIcons: bad --apk group\n", 2};
    std::string package = args[i + 1];
    std::vector<std::string> paths;
    // Paths run up to the next "--apk". This leaves i at the start of the next group, which is why
    // the error branches below can simply continue.
    for (i += 2; i < args.size() && args[i] != "--apk"; ++i) paths.push_back(args[i]);
    auto app = installedApp(c, package);
    if (!app) {
      out += "PHONE_ICON_ERROR\t" + package + "\tpackage not found\n";
      continue;
    }
    auto known = apkPaths(*app);
    // Each given path must be one of the app's known APK paths. The first path that is not
    // reported, or "an APK" when the group named no paths.
    auto unknown = std::find_if(paths.begin(), paths.end(), [&](const std::string& path) {
      return std::find(known.begin(), known.end(), path) == known.end();
    });
    if (paths.empty() || unknown != paths.end()) {
      out += "PHONE_ICON_ERROR\t" + package + "\tcannot read " + (paths.empty() ? "an APK" : *unknown) + "\n";
      continue;
    }
    out += iconLine(package, *app, "apkIcon", "apkIconError");
  }
  return {out, "", 0};
}

// app_process DIR CLASS ARGS... with the class path from CLASSPATH.
reply appProcess(call& c, const transport& device, const commandLine& command) {
  // The words are app_process, the command directory and the class name, followed by that class's
  // own arguments.
  const auto& w = command.words;
  auto classPath = command.environment.find("CLASSPATH");
  std::string jar = classPath == command.environment.end() ? "" : classPath->second;
  if (w.size() < 3) return {"", "Usage: app_process [java-options] cmd-dir start-class-name [options]\n", 1};
  const std::string& className = w[2];
  std::vector<std::string> args(w.begin() + 3, w.end());
  // The jar named by CLASSPATH must have been pushed to this device's serial, as wasPushed records
  // it. Pushing the jar to a different device does not count.
  if ((className != scrcpyClass && className != iconClass) || jar.empty() || !wasPushed(c, device.serial, jar)) {
    return {"",
            "Exception in thread \"main\" java.lang.ClassNotFoundException: " + className +
                " (fake-adb: nothing with it was pushed to " + (jar.empty() ? "CLASSPATH (unset)" : jar) + " on " +
                device.serial + ")\n",
            1};
  }
  if (className == scrcpyClass) return scrcpyServer(c, args);
  return iconHelper(c, args);
}

reply packageManager(call& c, const std::vector<std::string>& w, std::size_t at) {
  // at: index of the sub-command ("pm path ..." or "cmd package path ...").
  if (w.size() > at && w[at] == "path") {
    // "path" takes exactly one package. An unknown package gives no output and exit 1, which is
    // how pm reports a missing package.
    if (w.size() != at + 2) return {"", "Error: expected one package name\n", 1};
    auto app = installedApp(c, w[at + 1]);
    if (!app) return {"", "", 1};
    std::string out;
    for (const auto& path : apkPaths(*app)) out += "package:" + path + "\n";
    return {out, "", 0};
  }
  // -s keeps only system apps and -3 only user apps, so giving both lists nothing. Other dash
  // options are ignored. The last non-option word is a substring filter; an empty filter matches
  // every package.
  if (w.size() > at + 1 && w[at] == "list" && w[at + 1] == "packages") {
    bool systemOnly = false, userOnly = false;
    std::string filter;
    for (std::size_t i = at + 2; i < w.size(); ++i) {
      if (w[i] == "-s") {
        systemOnly = true;
      } else if (w[i] == "-3") {
        userOnly = true;
      } else if (w[i][0] != '-') {
        filter = w[i];
      }
    }
    std::vector<std::string> names;
    for (const auto& app : installedApps(c)) {
      bool system = app.value("system", false);
      std::string name = text(app, "package", "");
      if ((systemOnly && !system) || (userOnly && system)) continue;
      if (name.find(filter) == std::string::npos) continue;
      names.push_back(name);
    }
    // The names are sorted, so the output does not depend on the order of apps in phone.json.
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& name : names) out += "package:" + name + "\n";
    return {out, "", 0};
  }
  return {"", "Unknown command: " + (w.size() > at ? w[at] : std::string()) + "\n", 1};
}

reply dumpsys(call& c, const std::vector<std::string>& w) {
  if (w.size() == 2 && w[1] == "battery") {
    json battery = c.phone.contains("battery") ? c.phone["battery"] : json::object();
    // Statuses 2 and 5 count as charging and show USB powered as true. The status line prints the
    // configured value on its own, defaulting to 3.
    int status = battery.value("status", 3);
    bool charging = status == 2 || status == 5;
    std::string out = "Current Battery Service state:\n";
    out += std::string("  AC powered: false\n  USB powered: ") + (charging ? "true" : "false") + "\n";
    out += "  Wireless powered: false\n  Max charging current: 500000\n  Max charging voltage: 5000000\n";
    out += "  Charge counter: 2867000\n";
    out += "  status: " + text(battery, "status", "3") + "\n";
    out += "  health: 2\n  present: true\n";
    out += "  level: " + text(battery, "level", "76") + "\n";
    out += "  scale: " + text(battery, "scale", "100") + "\n";
    out += "  voltage: 4012\n  temperature: 285\n  technology: Li-ion\n";
    return {out, "", 0};
  }
  // An unknown package prints nothing and exits 0, like dumpsys does for a package it lacks.
  if (w.size() == 3 && w[1] == "package") {
    auto app = installedApp(c, w[2]);
    if (!app) return {"", "", 0};
    std::string package = w[2];
    std::string out = "Packages:\n";
    out += "  Package [" + package + "] (5f1c2e7):\n";
    out += "    userId=10234\n";
    out += "    pkg=Package{5f1c2e7 " + package + "}\n";
    // codePath is the folder of the first APK path: for the default path it ends at
    // "…/PKG-fakeadb==", with "/base.apk" dropped.
    out += "    codePath=" + apkPaths(*app).front().substr(0, apkPaths(*app).front().rfind('/')) + "\n";
    out += "    versionCode=" + text(*app, "versionCode", "1") + " minSdk=26 targetSdk=34\n";
    out += "    versionName=" + text(*app, "versionName", "1.0") + "\n";
    out += "    flags=[ HAS_CODE ALLOW_CLEAR_USER_DATA ]\n";
    return {out, "", 0};
  }
  // Any other dumpsys service succeeds with empty output.
  return {"", "", 0};
}

struct wifiAddress {
  std::string interface;
  std::string address;
  int prefix;
};

// phone.json "wifi", else wlan0 with the address of the ADB connection.
std::vector<wifiAddress> wifiAddresses(const call& c, const transport& device) {
  // phone.json "wifi" replaces the fallback completely, even when it is an empty list.
  std::vector<wifiAddress> list;
  if (c.phone.contains("wifi")) {
    for (const auto& entry : c.phone["wifi"]) {
      list.push_back({text(entry, "interface", "wlan0"), text(entry, "address", ""), entry.value("prefix", 24)});
    }
    return list;
  }
  std::string host = device.endpoint.substr(0, device.endpoint.rfind(':'));
  if (std::count(host.begin(), host.end(), '.') == 3) list.push_back({"wlan0", host, 24});
  return list;
}

std::uint32_t ipv4(const std::string& address) {
  std::uint32_t value = 0;
  std::size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    auto dot = address.find('.', start);
    value = value << 8 | static_cast<std::uint32_t>(std::stoul(address.substr(start, dot - start)));
    start = dot + 1;
  }
  return value;
}

std::string dotted(std::uint32_t value) {
  return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 255) + "." +
         std::to_string((value >> 8) & 255) + "." + std::to_string(value & 255);
}

// Prefix 24 gives 0xFFFFFF00. Prefix 0 is handled separately because shifting a 32-bit value by 32
// is undefined.
std::uint32_t mask(int prefix) { return prefix <= 0 ? 0 : ~std::uint32_t(0) << (32 - prefix); }

reply ipCommand(call& c, const transport& device, const std::vector<std::string>& w) {
  auto addresses = wifiAddresses(c, device);
  std::string line = joined(w);
  // Interfaces are numbered from 30 in list order; lo is always 1.
  auto interfaceIndex = [](std::size_t i) { return std::to_string(30 + i); };
  if (line == "ip route" || line == "ip -4 route") {
    std::string out;
    for (const auto& a : addresses) {
      out += dotted(ipv4(a.address) & mask(a.prefix)) + "/" + std::to_string(a.prefix) + " dev " + a.interface +
             " proto kernel scope link src " + a.address + " \n";
    }
    return {out, "", 0};
  }
  if (line.starts_with("ip -o -4 addr show") || line.starts_with("ip -4 -o addr show")) {
    // An interface name after "addr show" (the sixth word) limits the output to that interface. lo
    // is printed when there is no name or the name is lo.
    std::string only = w.size() > 5 ? w[5] : "";
    std::string out;
    if (only.empty() || only == "lo") {
      // The backslash is printed literally: ip -o puts "\" where a multi-line record would break.
      out += "1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever preferred_lft forever\n";
    }
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      const auto& a = addresses[i];
      if (!only.empty() && only != a.interface) continue;
      out += interfaceIndex(i) + ": " + a.interface + "    inet " + a.address + "/" + std::to_string(a.prefix) +
             " brd " + dotted(ipv4(a.address) | ~mask(a.prefix)) + " scope global " + a.interface +
             "\\       valid_lft forever preferred_lft forever\n";
    }
    return {out, "", 0};
  }
  // The header line appears once, above the first matching address, and each matching address adds
  // its own inet line. No match at all gives ip's "does not exist" reply with exit 1.
  if (w.size() == 6 && w[1] == "-f" && w[2] == "inet" && w[3] == "addr" && w[4] == "show") {
    std::string out;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      const auto& a = addresses[i];
      if (a.interface != w[5]) continue;
      if (out.empty()) {
        out += interfaceIndex(i) + ": " + a.interface +
               ": <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc mq state UP group default qlen 3000\n";
      }
      out += "    inet " + a.address + "/" + std::to_string(a.prefix) + " brd " +
             dotted(ipv4(a.address) | ~mask(a.prefix)) + " scope global " + a.interface + "\n";
      out += "       valid_lft forever preferred_lft forever\n";
    }
    if (out.empty()) return {"", "Device \"" + w[5] + "\" does not exist.\n", 1};
    return {out, "", 0};
  }
  // ip exits 255 for an object it does not know.
  return {"", "Object \"" + (w.size() > 1 ? w[1] : std::string()) + "\" is unknown, try \"ip help\".\n", 255};
}

reply windowManager(call& c, const std::vector<std::string>& w) {
  json display = c.phone.contains("display") ? c.phone["display"] : json::object();
  // "-d N" may follow; the simulated phone has the one display.
  std::vector<std::string> args;
  // Each "-d" is skipped together with the word after it, since there is only one display to pick.
  for (std::size_t i = 1; i < w.size(); ++i) {
    if (w[i] == "-d") {
      ++i;
      continue;
    }
    args.push_back(w[i]);
  }
  if (args.size() == 1 && args[0] == "size") {
    std::string out = "Physical size: " + text(display, "size", "1080x2400") + "\n";
    // The override line appears only when phone.json sets one, as wm prints it only when an
    // override is active.
    if (display.contains("overrideSize")) out += "Override size: " + text(display, "overrideSize", "") + "\n";
    return {out, "", 0};
  }
  if (args.size() == 1 && args[0] == "density") {
    std::string out = "Physical density: " + text(display, "density", "420") + "\n";
    if (display.contains("overrideDensity")) out += "Override density: " + text(display, "overrideDensity", "") + "\n";
    return {out, "", 0};
  }
  return {"", "Error: unknown command '" + (args.empty() ? std::string() : args[0]) + "'\n", 1};
}

reply activityManager(const std::vector<std::string>& w) {
  if (w.size() >= 2 && w[1] == "start") {
    std::string component;
    bool extras = false;
    // The loop stops one word short of the end, so a trailing "-n" with no component, or a lone
    // last word starting with "--e", is not looked at. Any other word starting with "--e" (e.g.
    // --es, --ei, --ez) marks the intent as having extras.
    for (std::size_t i = 2; i + 1 < w.size(); ++i) {
      if (w[i] == "-n") component = w[i + 1];
      extras = extras || (w[i].starts_with("--e") && w[i] != "--exclude-stopped-packages");
    }
    std::string shown = component.empty() ? "" : "cmp=" + component + " ";
    return {"Starting: Intent { " + shown + (extras ? "(has extras) " : "") + "}\n", "", 0};
  }
  // kill and force-stop succeed silently, whatever package they name.
  if (w.size() >= 2 && (w[1] == "kill" || w[1] == "force-stop")) return {};
  return {"", "Unknown command: " + (w.size() > 1 ? w[1] : std::string()) + "\n", 1};
}

reply getprop(const call& c, const std::vector<std::string>& w) {
  std::map<std::string, std::string> props{{"ro.product.model", text(c.phone, "model", "Pixel 7")},
                                           {"ro.product.manufacturer", text(c.phone, "manufacturer", "Google")},
                                           {"ro.product.brand", text(c.phone, "brand", "google")},
                                           {"ro.product.device", text(c.phone, "device", "panther")},
                                           {"ro.build.version.release", text(c.phone, "androidVersion", "14")},
                                           {"ro.build.version.sdk", text(c.phone, "sdk", "34")}};
  if (c.phone.contains("props")) {
    // Entries in phone.json "props" override the built-in properties or add new ones.
    for (const auto& [key, value] : c.phone["props"].items()) props[key] = text(c.phone["props"], key.c_str(), "");
  }
  // With no argument, every property is printed in key order, because std::map keeps its keys
  // sorted.
  if (w.size() == 1) {
    std::string out;
    for (const auto& [key, value] : props) out += "[" + key + "]: [" + value + "]\n";
    return {out, "", 0};
  }
  auto found = props.find(w[1]);
  // An unknown property prints an empty line and exits 0, as getprop does.
  return {(found == props.end() ? std::string() : found->second) + "\n", "", 0};
}

}  // namespace

// Rebuilds the command as NAME=value prefixes followed by the joined words. phone.json "shell"
// keys are matched against this string, after expansion and quote removal.
std::string commandLine::line() const {
  std::string text;
  for (const auto& [name, value] : assigned) text += name + "=" + value + " ";
  return text + joined(words);
}

// A canned answer for the whole raw line wins. Otherwise the line goes through the shell
// interpreter, which calls phoneCommand for each simple command.
reply phoneShell(call& c, const transport& device, const std::string& line) {
  if (c.phone.contains("shell") && c.phone["shell"].contains(line)) {
    const json& answer = c.phone["shell"][line];
    return {text(answer, "stdout", ""), text(answer, "stderr", ""), answer.value("exit", 0)};
  }
  return runShellLine(c, device, line);
}

reply phoneCommand(call& c, const transport& device, const commandLine& command) {
  // A test's own answer for this one command, as the phone's shell has read it.
  std::string line = command.line();
  // Because the key is built after expansion, a test keys "echo $HOME" as "echo /".
  if (c.phone.contains("shell") && c.phone["shell"].contains(line)) {
    const json& answer = c.phone["shell"][line];
    return {text(answer, "stdout", ""), text(answer, "stderr", ""), answer.value("exit", 0)};
  }
  // The phone's tools answer to their full paths as well.
  std::vector<std::string> w = command.words;
  // Only this local copy loses the folder, e.g. "/system/bin/pm" becomes "pm". appProcess and
  // notFound still see the words as typed.
  for (const char* folder : {"/system/bin/", "/system/xbin/", "/vendor/bin/"}) {
    if (w[0].starts_with(folder)) w[0] = w[0].substr(std::string(folder).size());
  }
  const std::string& first = w[0];
  if (first == "app_process") return appProcess(c, device, command);
  if (first == "pm") return packageManager(c, w, 1);
  // "cmd package" reads its sub-command one word later than "pm".
  if (first == "cmd" && w.size() > 1 && w[1] == "package") return packageManager(c, w, 2);
  if (first == "dumpsys") return dumpsys(c, w);
  if (first == "ip") return ipCommand(c, device, w);
  if (first == "wm") return windowManager(c, w);
  if (first == "am") return activityManager(w);
  if (first == "getprop") return getprop(c, w);
  // stty succeeds with no output.
  if (first == "stty") return {};
  return notFound(command);
}

}  // namespace oxae::fakeAdb
