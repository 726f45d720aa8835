#pragma once
// The fake adb: one process per call, like the real client, over a simulated phone whose
// state lives in the folder named by FAKE_ADB_STATE (layout in README.md).

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace oxae::fakeAdb {

using json = nlohmann::json;

// What one call prints and returns.
struct reply {
  std::string out;
  std::string err;
  int exit = 0;
};

// The state folder. Every change happens under an exclusive lock on its ".lock" file,
// held only for the read-modify-write itself (never while a call sleeps or hangs), so
// parallel calls see each other's changes whole.
class stateFolder {
 public:
  explicit stateFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}

  const std::filesystem::path& folder() const { return folder_; }
  // phone.json (the test's description of the phone); {} when missing.
  json phone() const;
  // server.json (what the adb server and the phone remember between calls).
  json server() const;
  // Runs change on server.json under the lock and writes it back.
  void updateServer(const std::function<void(json&)>& change);
  // The same unless another call holds the lock now: then false and nothing runs.
  bool tryUpdateServer(const std::function<void(json&)>& change);
  // Any other JSON file of the folder, read and rewritten under the lock.
  void updateFile(const char* name, const json& empty, const std::function<void(json&)>& change);
  json readFile(const char* name, const json& empty) const;
  // Appends one compact JSON line to a .jsonl file under the lock.
  void appendLine(const char* name, const json& line);
  std::vector<json> readLines(const char* name) const;

 private:
  std::filesystem::path folder_;
};

// A device the server knows (an entry of server.json "transports"; its state is the
// entry's own "state", else its endpoint's in phone.json, else "device").
struct transport {
  std::string serial;
  std::string endpoint;  // the phone address it came from (HOST:PORT)
  long long id = 0;
  std::string state;  // "device", "offline" or "unauthorized"
};

// One invocation: the command and its arguments with the global options removed.
struct call {
  stateFolder& state;
  json phone;
  std::vector<std::string> args;
  std::optional<std::string> serial;
  std::optional<long long> transportId;

  // Starts the pretend server when it is not running: the two lines on standard error.
  void contactServer();
  // The one device this call addresses, or adb's own error text for why there is none.
  std::optional<transport> target(std::string& error) const;
};

// Where a command is answered. typedCode: the line a pairing code prompt read, if any.
reply hostCommand(call& c, const std::optional<std::string>& typedCode);
reply deviceCommand(call& c);
bool isHostCommand(const std::string& name);
bool isDeviceCommand(const std::string& name);
reply helpText();

// A command line run in the phone's shell on the given device: phone.json "shell" answers
// for the whole line first, else the line as the phone's shell reads it.
reply phoneShell(call& c, const transport& device, const std::string& line);
// The line interpreted as the phone's /system/bin/sh does (shell_script.cpp).
reply runShellLine(call& c, const transport& device, const std::string& line);

// One simple command of the phone's shell, after quoting and expansion.
struct commandLine {
  std::vector<std::string> words;
  std::vector<std::pair<std::string, std::string>> assigned;  // NAME=value words before it
  std::map<std::string, std::string> environment;              // what the program would get
  std::string shellName;                                       // for the shell's error texts

  // Its words joined by single spaces, the assignments first: how phone.json "shell" names it.
  std::string line() const;
};
// Runs a command that is not a builtin of the shell on the simulated phone.
reply phoneCommand(call& c, const transport& device, const commandLine& command);

// The packages installed on the phone: phone.json "apps" changed by the installs and
// uninstalls recorded in packages.json. Each is a phone.json app object with "package".
std::vector<json> installedApps(const call& c);
std::optional<json> installedApp(const call& c, const std::string& package);
// Whether something was pushed to this path on this device.
bool wasPushed(const call& c, const std::string& serial, const std::string& remote);

// The forward server (forward_server.cpp): a small daemon per state folder that owns the
// PC-side listeners of `forward tcp:...`, as the real adb server does. Requests are made
// with the folder lock held (inside updateServer), so calls never race its start or end.
// Sends one request and returns the answer; with start false a server that is not
// running is not started and the answer is null.
json forwardServerRequest(const stateFolder& state, const json& request, bool start);
// Tells a running server which tcp: listeners server.json still has; it closes the others
// and ends when none is left. stop: it ends at once, and this returns once it has.
void syncForwardServer(const stateFolder& state, const json& server, bool stop = false);
// The daemon itself: `fake-adb --serve-forwards` with its control socket as descriptor 3.
int serveForwards(const std::filesystem::path& folder);

// Helpers shared by the command files.
json endpointConfig(const json& phone, const std::string& endpoint);
std::vector<transport> transports(const json& server, const json& phone);
std::string joined(const std::vector<std::string>& words, std::size_t from = 0, const char* separator = " ");
std::vector<std::string> words(const std::string& line);
std::string text(const json& object, const char* key, const std::string& fallback);
long long nowMilliseconds();

}  // namespace oxae::fakeAdb
