// Commands the adb server answers itself: the server, the device list, connections,
// pairing, mDNS and port forwards.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <csignal>
#include <cstdio>
#include <stdexcept>

#include "tests/support/fake-adb/fake_adb.h"

namespace oxae::fakeAdb {
namespace {

constexpr const char* connectService = "_adb-tls-connect._tcp";
constexpr const char* pairingService = "_adb-tls-pairing._tcp";

// Builds a failing reply: nothing on stdout, the message on stderr with "adb: " before it and a
// line feed after it, and exit status 1.
reply usage(const std::string& message) { return {"", "adb: " + message + "\n", 1}; }

// pause() returns after each handled signal, so the loop keeps the process blocked until a signal
// ends it, which makes the command never return.
[[noreturn]] void hangUntilKilled() {
  for (;;) ::pause();
}

// Only one trailing dot is removed, so a fully qualified "name.type." compares equal to
// "name.type".
std::string withoutTrailingDot(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

// The mDNS entry of the given service type whose instance name the argument gives
// (bare, or followed by "." and the service type).
const json* mdnsEntry(const json& phone, const std::string& name, const char* service) {
  // A phone with no "mdns" list has nothing to match.
  if (!phone.contains("mdns")) return nullptr;
  for (const auto& entry : phone["mdns"]) {
    if (withoutTrailingDot(text(entry, "type", "")) != service) continue;
    std::string instance = text(entry, "instance", "");
    // With instance "adb-X", both "adb-X" and "adb-X._adb-tls-connect._tcp." match a connect
    // entry; the first matching entry in phone.json order wins.
    if (name == instance || withoutTrailingDot(name) == instance + "." + service) return &entry;
  }
  return nullptr;
}

std::string hostOf(const std::string& endpoint) { return endpoint.substr(0, endpoint.rfind(':')); }

// HOST[:PORT] as adb's own parser reads it, the port defaulting to 5555; empty with the
// answer adb gives when it cannot.
std::string parseAddress(const std::string& argument, std::string& problem) {
  // The last colon splits host from port, so everything before it stays in the host.
  auto colon = argument.rfind(':');
  if (colon == std::string::npos) return argument + ":5555";
  std::string port = argument.substr(colon + 1);
  // Allowing at most five digits keeps stoi within int range; the range check then rejects "0" and
  // values such as "99999".
  bool digits = !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), ::isdigit);
  if (!digits || std::stoi(port) < 1 || std::stoi(port) > 65535) {
    problem = "bad port number '" + port + "' in '" + argument + "'";
    return "";
  }
  // A valid port returns the argument unchanged, so "host:05" keeps its leading zero in the
  // endpoint and serial.
  return argument;
}

// Every byte that is not a letter or digit becomes '_', so "A B-1" prints as "A_B_1"; the cast
// keeps isalnum defined for bytes above 127.
std::string modelField(const std::string& value) {
  std::string out = value;
  for (char& ch : out) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return out;
}

// Only line feeds are replaced, which keeps each device on one output line.
std::string lineField(const std::string& value) {
  std::string out = value;
  std::replace(out.begin(), out.end(), '\n', '_');
  return out;
}

reply devices(call& c) {
  bool longForm = false;
  // Only "devices" and "devices -l" are accepted; any other flag or argument count gives the usage
  // reply.
  if (c.args.size() == 2 && c.args[1] == "-l") {
    longForm = true;
  } else if (c.args.size() != 1) {
    return usage("adb devices [-l]");
  }
  c.contactServer();
  auto list = transports(c.state.server(), c.phone);
  // Sorting by serial makes the order independent of the order transports were added.
  std::sort(list.begin(), list.end(), [](const transport& a, const transport& b) { return a.serial < b.serial; });
  std::string out = "List of devices attached\n";
  for (const auto& t : list) {
    if (!longForm) {
      out += t.serial + "\t" + t.state + "\n";
      continue;
    }
    // Each field is looked up first in this endpoint's config, then on the phone, then in a
    // built-in default.
    json config = endpointConfig(c.phone, t.endpoint);
    char head[512];
    // The serial is padded to 22 columns; the 512-byte buffer makes snprintf truncate a longer
    // line instead of overrunning.
    std::snprintf(head, sizeof head, "%-22s %s", t.serial.c_str(), t.state.c_str());
    out += head;
    // An unauthorized phone has not told the server what it is.
    if (t.state == "device") {
      std::string product = text(config, "product", text(c.phone, "product", "panther"));
      std::string model = text(config, "model", text(c.phone, "model", "Pixel 7"));
      std::string device = text(config, "device", text(c.phone, "device", "panther"));
      // An empty value leaves its field out entirely.
      if (!product.empty()) out += " product:" + lineField(product);
      if (!model.empty()) out += " model:" + modelField(model);
      if (!device.empty()) out += " device:" + lineField(device);
    }
    out += " transport_id:" + std::to_string(t.id) + "\n";
  }
  // A blank line ends the list, and the exit status is 0 even when no device is listed.
  return {out + "\n", "", 0};
}

// Adds a transport unless one with the serial exists; false when it did.
// state: what the connection itself left it in; empty leaves it to phone.json.
bool addTransport(json& server, const std::string& serial, const std::string& endpoint, const std::string& state = "") {
  // A serial already present is left as it is, keeping its id, endpoint and state.
  for (const auto& entry : server["transports"]) {
    if (entry.value("serial", "") == serial) return false;
  }
  // Ids start at 1 and grow by one for each added transport; the counter lives in the server
  // state, so later calls continue the sequence and ids of dropped transports are not reused.
  long long id = server.value("nextTransportId", 1LL);
  server["nextTransportId"] = id + 1;
  json entry{{"serial", serial}, {"endpoint", endpoint}, {"id", id}};
  if (!state.empty()) entry["state"] = state;
  server["transports"].push_back(entry);
  return true;
}

// Pairings are matched by host without port, so after pairing on one port, a "paired" outcome
// accepts a connect to any port of that host.
bool isPaired(const json& server, const std::string& host) {
  for (const auto& entry : server["paired"]) {
    if (entry.value("host", "") == host) return true;
  }
  return false;
}

reply connect(call& c) {
  if (c.args.size() != 2) return usage("usage: adb connect HOST[:PORT]");
  c.contactServer();
  const std::string& argument = c.args[1];
  std::string serial, endpoint;
  // An argument that names an advertised connect service wins over reading it as an address.
  if (const json* entry = mdnsEntry(c.phone, argument, connectService)) {
    // An mDNS connection's serial is the full service name, "instance._adb-tls-connect._tcp",
    // while the endpoint comes from the entry.
    serial = text(*entry, "instance", "") + "." + connectService;
    endpoint = text(*entry, "endpoint", "");
  } else {
    std::string problem;
    endpoint = parseAddress(argument, problem);
    // A bad port is printed on stdout with exit status 0.
    if (endpoint.empty()) return {problem + "\n", "", 0};
    serial = endpoint;
  }
  json config = endpointConfig(c.phone, endpoint);
  // Without a "connect" setting, an endpoint that has config accepts and an unknown one (empty
  // config) refuses.
  std::string outcome = text(config, "connect", config.empty() ? "refuse" : "accept");
  // A phone that never answers: the real client waits as long as TCP does.
  if (outcome == "silent") {
    // Only a serial not yet listed hangs; a listed one falls through and gets "already connected".
    bool known = false;
    for (const auto& t : transports(c.state.server(), c.phone)) known = known || t.serial == serial;
    if (!known) hangUntilKilled();
  }
  std::string out;
  // The check for an existing transport and the insertion run in one update callback, on the same
  // server state.
  c.state.updateServer([&](json& server) {
    for (const auto& entry : server["transports"]) {
      if (entry.value("serial", "") == serial) {
        out = "already connected to " + serial;
        // This returns from the callback only; connect still replies with out.
        return;
      }
    }
    // "paired" succeeds only when an earlier pair recorded this endpoint's host.
    if (outcome == "accept" || (outcome == "paired" && isPaired(server, hostOf(endpoint)))) {
      addTransport(server, serial, endpoint);
      out = "connected to " + serial;
    } else if (outcome == "refuse") {
      out = "failed to connect to '" + endpoint + "': Connection refused";
    } else if (outcome == "paired") {
      out = "failed to authenticate to " + serial;
    } else if (outcome == "unauthorized" || outcome == "timeout") {
      // The server keeps such a device listed (and keeps retrying it), so the next
      // connect says "already connected" while the device is not usable.
      addTransport(server, serial, endpoint, outcome == "timeout" ? "offline" : "unauthorized");
      out = (outcome == "timeout" ? "failed to connect to " : "failed to authenticate to ") + serial;
    } else {
      // The exception leaves the update callback and reaches main, which prints it and exits 1.
      throw std::runtime_error("phone.json: unknown connect outcome \"" + outcome + "\" for " + endpoint);
    }
  });
  return {out + "\n", "", 0};
}

// Rebuilds each of the three lists without the serial's entries, so a device's forwards and
// reverses go with its transport.
void dropTransport(json& server, const std::string& serial) {
  auto drop = [&](json& list) {
    json kept = json::array();
    for (const auto& entry : list) {
      if (entry.value("serial", "") != serial) kept.push_back(entry);
    }
    list = kept;
  };
  drop(server["transports"]);
  drop(server["forwards"]);
  drop(server["reverses"]);
}

reply disconnect(call& c) {
  if (c.args.size() > 2) return usage("usage: adb disconnect [HOST[:PORT]]");
  c.contactServer();
  // With no argument every transport, forward and reverse is cleared; pairings stay.
  if (c.args.size() == 1) {
    c.state.updateServer([&](json& server) {
      server["transports"] = json::array();
      server["forwards"] = json::array();
      server["reverses"] = json::array();
      // syncForwardServer is called inside the update, after the forwards list has changed.
      syncForwardServer(c.state, server);
    });
    return {"disconnected everything\n", "", 0};
  }
  std::string argument = c.args[1];
  bool found = false;
  c.state.updateServer([&](json& server) {
    for (const auto& entry : server["transports"]) {
      std::string serial = entry.value("serial", "");
      if (serial == argument || serial == argument + ":5555") {
        // Its forwards end with it.
        dropTransport(server, serial);
        syncForwardServer(c.state, server);
        found = true;
        // dropTransport has replaced the array this loop walks, so the loop must stop at once.
        return;
      }
    }
  });
  // No match gives an error on stderr and exit status 1.
  if (!found) return {"", "error: no such device '" + argument + "'\n", 1};
  return {"disconnected " + argument + "\n", "", 0};
}

reply pair(call& c, const std::optional<std::string>& typedCode) {
  if (c.args.size() < 2 || c.args.size() > 3) return usage("usage: adb pair HOST[:PORT] [PAIRING CODE]");
  std::string code;
  // A code on the command line wins; otherwise the code typed at the prompt is used.
  if (c.args.size() == 3) {
    code = c.args[2];
  } else {
    if (!typedCode || typedCode->empty()) return usage("No pairing code provided");
    code = *typedCode;
  }
  c.contactServer();
  const std::string& host = c.args[1];
  std::string endpoint;
  if (const json* entry = mdnsEntry(c.phone, host, pairingService)) {
    endpoint = text(*entry, "endpoint", "");
  } else {
    // Unlike connect, an address with no port is refused instead of defaulting to 5555.
    if (host.find(':') == std::string::npos) return {"Invalid port while parsing address [" + host + "]\n", "", 0};
    std::string problem;
    endpoint = parseAddress(host, problem);
    if (endpoint.empty()) return {"Failed to parse address for pairing: " + problem + "\n", "", 0};
  }
  const std::string dropped = "Failed: Wrong password or connection was dropped.\n";
  // An unknown pairing endpoint and a wrong code give the same message, with exit status 0.
  if (!c.phone.contains("pairing") || !c.phone["pairing"].contains(endpoint)) return {dropped, "", 0};
  json config = c.phone["pairing"][endpoint];
  if (code != text(config, "code", "")) return {dropped, "", 0};
  std::string guid = text(config, "guid", "adb-FAKE0001-fake01");
  // The client then connects on its own to the phone's advertised connect service.
  const json* connectEntry = mdnsEntry(c.phone, guid, connectService);
  c.state.updateServer([&](json& server) {
    // Pairing again with the same guid replaces the earlier record instead of adding a second one.
    json kept = json::array();
    for (const auto& entry : server["paired"]) {
      if (entry.value("guid", "") != guid) kept.push_back(entry);
    }
    kept.push_back(json{{"endpoint", endpoint}, {"host", hostOf(endpoint)}, {"guid", guid}});
    server["paired"] = kept;
    if (connectEntry) {
      std::string connectEndpoint = text(*connectEntry, "endpoint", "");
      // Here an endpoint with no "connect" setting defaults to accept, and "paired" counts as
      // success because the pairing has just been recorded.
      std::string outcome = text(endpointConfig(c.phone, connectEndpoint), "connect", "accept");
      if (outcome == "accept" || outcome == "paired") {
        // addTransport keeps an existing transport, so pairing while already connected adds
        // nothing.
        addTransport(server, guid + "." + connectService, connectEndpoint);
      }
    }
  });
  // The message echoes the host argument as given, not the resolved endpoint.
  return {"Successfully paired to " + host + " [guid=" + guid + "]\n", "", 0};
}

reply mdns(call& c) {
  if (c.args.size() < 2) return usage("mdns requires an argument");
  const std::string& what = c.args[1];
  // Checks run in this order: missing subcommand, unknown subcommand, then extra arguments.
  if (what != "check" && what != "services") return usage("unknown mdns command [" + what + "]");
  if (c.args.size() != 2) return usage("mdns " + what + " doesn't take any arguments");
  c.contactServer();
  if (what == "check") return {"mdns daemon version [Openscreen discovery 0.0.0]\n", "", 0};
  std::string out = "List of discovered mdns services\n";
  if (c.phone.contains("mdns")) {
    for (const auto& entry : c.phone["mdns"]) {
      // One tab-separated line for each entry, in phone.json order, with the type as stored.
      out += text(entry, "instance", "") + "\t" + text(entry, "type", "") + "\t" + text(entry, "endpoint", "") + "\n";
    }
  }
  return {out + "\n", "", 0};
}

reply query(call& c) {
  c.contactServer();
  std::string error;
  auto t = c.target(error);
  // When no transport can be chosen, c.target's error text goes to stderr with exit status 1.
  if (!t) return {"", "error: " + error + "\n", 1};
  // get-serialno prints the serial; the only other caller, get-state, prints the state.
  if (c.args[0] == "get-serialno") return {t->serial + "\n", "", 0};
  return {t->state + "\n", "", 0};
}

// A spec needs a known prefix followed by at least one character: "tcp:" alone is rejected and
// "tcp:8080" is accepted; the part after the prefix is not checked.
bool validSpec(const std::string& spec) {
  for (const char* prefix : {"tcp:", "localabstract:", "localreserved:", "localfilesystem:", "jdwp:", "vsock:"}) {
    std::string p = prefix;
    if (spec.size() > p.size() && spec.compare(0, p.size(), p) == 0) return true;
  }
  return false;
}

// forward and reverse: the same grammar; reverse listens on the phone.
reply forwardOrReverse(call& c) {
  // Forward entries live in "forwards" and reverse entries in "reverses" in the server state; both
  // use the same serial, listen and target fields.
  bool reverse = c.args[0] == "reverse";
  const char* listName = reverse ? "reverses" : "forwards";
  if (c.args.size() < 2) return usage(c.args[0] + " requires an argument");
  std::vector<std::string> rest(c.args.begin() + 1, c.args.end());
  c.contactServer();
  if (rest[0] == "--list") {
    if (rest.size() != 1) return usage("--list doesn't take any arguments");
    // forward --list shows every device's forwards; reverse --list shows only the chosen device's
    // and fails when none can be chosen.
    std::optional<transport> only;
    if (reverse) {
      std::string error;
      only = c.target(error);
      if (!only) return {"", "error: " + error + "\n", 1};
    }
    std::string out;
    json server = c.state.server();
    for (const auto& entry : server[listName]) {
      if (only && entry.value("serial", "") != only->serial) continue;
      out += entry.value("serial", "") + " " + entry.value("listen", "") + " " + entry.value("target", "") + "\n";
    }
    return {out, "", 0};
  }
  bool removeAll = rest[0] == "--remove-all";
  bool remove = rest[0] == "--remove";
  bool noRebind = rest[0] == "--no-rebind";
  if (removeAll && rest.size() != 1) return usage("--remove-all doesn't take any arguments");
  if (remove && rest.size() != 2) return usage("--remove requires an argument");
  if (noRebind && rest.size() != 3) return usage("--no-rebind takes two arguments");
  // The plain form takes exactly LISTEN and TARGET.
  if (!removeAll && !remove && !noRebind && rest.size() != 2) return usage(c.args[0] + " takes two arguments");
  std::string error;
  auto t = c.target(error);
  // Unlike get-state, a missing target here goes through usage, so stderr reads "adb: error: ...".
  if (!t) return usage("error: " + error);
  if (removeAll || remove) {
    // --remove-all succeeds even when nothing is removed; --remove fails unless this device has an
    // entry with that listen spec.
    bool found = removeAll;
    c.state.updateServer([&](json& server) {
      json kept = json::array();
      for (const auto& entry : server[listName]) {
        bool mine = entry.value("serial", "") == t->serial;
        if (mine && (removeAll || entry.value("listen", "") == rest[1])) {
          found = true;
          continue;
        }
        kept.push_back(entry);
      }
      server[listName] = kept;
      // Only a change to forwards is followed by syncForwardServer.
      if (!reverse) syncForwardServer(c.state, server);
    });
    if (!found) return usage("error: listener '" + rest[1] + "' not found");
    // A removal prints nothing and exits 0.
    return {};
  }
  // The last two words are the listen and target specs, so "--no-rebind" in front of them is
  // skipped.
  std::string listen = rest[rest.size() - 2];
  std::string target = rest.back();
  if (!validSpec(listen) || !validSpec(target)) return usage("error: cannot bind listener: unknown socket spec");
  std::string printed;
  bool refused = false;
  std::string failed;
  c.state.updateServer([&](json& server) {
    bool exists = false;
    for (const auto& entry : server[listName]) {
      // Forwards match on the listen spec alone, whatever the device, since they share the PC's
      // ports; reverses match per device.
      exists = exists || (entry.value("listen", "") == listen && (!reverse || entry.value("serial", "") == t->serial));
    }
    if (exists && noRebind) {
      refused = true;
      return;
    }
    if (reverse && listen == "tcp:0") {
      // For a reverse "tcp:0" the port comes from the clock, in 30000 to 49999: 1234 ms past a
      // multiple of 20000 gives "tcp:31234", printed as "31234".
      listen = "tcp:" + std::to_string(30000 + static_cast<int>(nowMilliseconds() % 20000));
      printed = listen.substr(4) + "\n";
    } else if (!reverse && listen.starts_with("tcp:")) {
      // The PC port listens, through the forward server, before this call returns.
      json answer = forwardServerRequest(
          c.state, json{{"op", "open"}, {"listen", listen}, {"serial", t->serial}, {"target", target}}, true);
      if (answer.contains("error")) {
        failed = answer["error"].get<std::string>();
        return;
      }
      // For "tcp:0" the forward server's answer gives the bound spec, which replaces the requested
      // one and has its port printed.
      if (listen == "tcp:0") printed = answer["listen"].get<std::string>().substr(4) + "\n";
      listen = answer["listen"].get<std::string>();
    }
    // Rebinding drops the matching entry and appends the new one last.
    json kept = json::array();
    for (const auto& entry : server[listName]) {
      bool same = entry.value("listen", "") == listen && (!reverse || entry.value("serial", "") == t->serial);
      if (!same) kept.push_back(entry);
    }
    kept.push_back(json{{"serial", t->serial}, {"listen", listen}, {"target", target}});
    server[listName] = kept;
  });
  // A forward server error is reported before a refused rebind.
  if (!failed.empty()) return usage("error: " + failed);
  if (refused) return usage("error: cannot rebind existing socket");
  return {printed, "", 0};
}

std::string executablePath() {
  char buffer[PATH_MAX];
  // readlink writes no terminating NUL, so the string is built from the returned length; on
  // failure the name "fake-adb" is used.
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string("fake-adb");
}

std::string versionText() {
  return "Android Debug Bridge version 1.0.41\nVersion 36.0.0-fake-adb\nInstalled as " + executablePath() +
         "\nRunning on Linux\n";
}

}  // namespace

// Exits 0 here; main sets exit 1 when it prints this for a call with no command.
reply helpText() {
  return {versionText() +
              "\n"
              "global options:\n"
              " -s SERIAL                the device with this serial\n"
              " -t ID                    the device with this transport id\n"
              "\n"
              "general commands:\n"
              " devices [-l]             list connected devices (-l for long output)\n"
              " help                     show this help message\n"
              " version                  show version num\n"
              "\n"
              "networking:\n"
              " connect HOST[:PORT]      connect to a device via TCP/IP [default port=5555]\n"
              " disconnect [HOST[:PORT]] disconnect from given TCP/IP device, or all\n"
              " pair HOST[:PORT] [PAIRING CODE]\n"
              "     pair with a device for secure TCP/IP communication\n"
              " forward [--no-rebind] LOCAL REMOTE | --list | --remove LOCAL | --remove-all\n"
              " reverse [--no-rebind] REMOTE LOCAL | --list | --remove REMOTE | --remove-all\n"
              " mdns check               check if mdns discovery is available\n"
              " mdns services            list all discovered services\n"
              "\n"
              "file transfer:\n"
              " push LOCAL... REMOTE     copy local files to device\n"
              "\n"
              "shell:\n"
              " shell [-e ESCAPE] [-n] [-Tt] [-x] [COMMAND...]\n"
              "\n"
              "app installation:\n"
              " install [-lrtsdg] PACKAGE\n"
              " install-multiple [-lrtsdpg] PACKAGE...\n"
              " uninstall [-k] PACKAGE\n"
              "\n"
              "scripting:\n"
              " get-state                print offline | bootloader | device\n"
              " get-serialno             print <serial-number>\n"
              "\n"
              "internal debugging:\n"
              " start-server             ensure that there is a server running\n"
              " kill-server              kill the server if it is running\n",
          "", 0};
}

// main tries these names before the device commands.
bool isHostCommand(const std::string& name) {
  for (const char* known : {"version", "--version", "help", "--help", "start-server", "kill-server", "devices",
                            "connect", "disconnect", "pair", "mdns", "get-state", "get-serialno", "forward",
                            "reverse"}) {
    if (name == known) return true;
  }
  return false;
}

// Any name not matched below goes to forwardOrReverse, so this must only be called for names
// isHostCommand accepts.
reply hostCommand(call& c, const std::optional<std::string>& typedCode) {
  const std::string& name = c.args[0];
  if (name == "version" || name == "--version") return {versionText(), "", 0};
  if (name == "help" || name == "--help") return helpText();
  // start-server only contacts the server and prints nothing.
  if (name == "start-server") {
    c.contactServer();
    return {};
  }
  if (name == "kill-server") {
    bool wasRunning = false;
    c.state.updateServer([&](json& server) {
      wasRunning = server["running"].get<bool>();
      // The forward server is synced with the flag set before the lists are cleared.
      syncForwardServer(c.state, server, true);
      // The server's connections and forwards end with it; pairings are kept keys.
      server["running"] = false;
      server["transports"] = json::array();
      server["forwards"] = json::array();
      server["reverses"] = json::array();
    });
    // Killing a stopped server prints the refusal on stderr yet exits 0.
    if (!wasRunning) return {"", "cannot connect to daemon at tcp:5037: Connection refused\n", 0};
    return {};
  }
  if (name == "devices") return devices(c);
  if (name == "connect") return connect(c);
  if (name == "disconnect") return disconnect(c);
  if (name == "pair") return pair(c, typedCode);
  if (name == "mdns") return mdns(c);
  if (name == "get-state" || name == "get-serialno") return query(c);
  return forwardOrReverse(c);
}

}  // namespace oxae::fakeAdb
