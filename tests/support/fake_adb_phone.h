#pragma once
// The simulated phone behind the fake adb (tests/support/fake-adb), from a GoogleTest test:
// writes its phone.json, reads what the fake remembers and logs, and runs the fake.
//
//   fakeAdbPhone phone;                                  // a fresh state folder
//   phone.endpoint("192.168.1.65:45173").app("Chrome", "com.android.chrome");
//   setenv("FAKE_ADB_STATE", phone.folder().c_str(), 1); // or pass phone.environment()
//   ... run the engine with PHONE_ADB = fakeAdbPhone::program() ...
//   EXPECT_EQ(phone.connected(), std::vector<std::string>{"192.168.1.65:45173"});
//
// The folder layout and every phone.json member are described in
// tests/support/fake-adb/README.md.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace oxae {

// One call of the fake, from calls.jsonl.
struct fakeAdbCall {
  std::vector<std::string> args;  // as given, global options included
  std::string input;              // what it read on standard input
  long long time = 0;             // milliseconds since the epoch
};

// One pushed file, from pushed.jsonl.
struct fakeAdbPush {
  std::string serial;
  std::string local;
  std::string remote;
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hexadecimal
};

// How a program run ended.
struct programResult {
  int exit = -1;  // exit code; -1 when it was ended by a signal
  std::string out;
  std::string err;
  bool timedOut = false;  // killed at the time limit
};

// A program started with its three standard streams on pipes. The destructor kills and
// reaps a program that was never waited for.
class programRun {
 public:
  // The program gets this process's environment with the variables of environment set
  // and those named in unset removed.
  programRun(const std::filesystem::path& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& environment, std::string input,
             const std::vector<std::string>& unset = {});
  ~programRun();
  programRun(const programRun&) = delete;
  programRun& operator=(const programRun&) = delete;

  // Feeds the input (then closes it), collects both outputs, and waits up to limit for
  // the end; at the limit the program is killed and timedOut set.
  programResult wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string input_;
};

// The phone side of a forward (`adb forward tcp:0 localabstract:NAME` and the like): a
// listening socket where the fake's forward server connects what reaches the PC port.
// Until one exists, the forward accepts and closes at once. Closed, and its file
// removed, with this object.
class phoneSideSocket {
 public:
  explicit phoneSideSocket(std::filesystem::path path);
  ~phoneSideSocket();
  phoneSideSocket(const phoneSideSocket&) = delete;
  phoneSideSocket& operator=(const phoneSideSocket&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The next relayed connection (the caller closes it), or -1 when none arrives in time.
  int accept(std::chrono::milliseconds limit) const;

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

class fakeAdbPhone {
 public:
  // A fresh state folder under the temporary folder, removed with this object.
  fakeAdbPhone();
  // An existing (or new) folder that is kept.
  explicit fakeAdbPhone(std::filesystem::path folder);
  ~fakeAdbPhone();
  fakeAdbPhone(const fakeAdbPhone&) = delete;
  fakeAdbPhone& operator=(const fakeAdbPhone&) = delete;

  // The built fake-adb executable.
  static std::filesystem::path program();
  const std::filesystem::path& folder() const { return folder_; }
  // FAKE_ADB_STATE and PHONE_ADB for a program under test.
  std::map<std::string, std::string> environment() const;

  // phone.json: change it through phone() and call save(), or use the shortcuts below,
  // which save at once.
  nlohmann::json& phone() { return phone_; }
  void save() const;

  // An address of the phone and how `adb connect` to it ends: "accept", "refuse",
  // "unauthorized", "timeout", "silent" (never answers) or "paired" (accepts once paired).
  fakeAdbPhone& endpoint(const std::string& address, const std::string& connect = "accept");
  // A pairing port with its six-digit code and the phone's guid.
  fakeAdbPhone& pairing(const std::string& address, const std::string& code, const std::string& guid);
  // An advertised service: type "_adb-tls-connect._tcp" or "_adb-tls-pairing._tcp".
  fakeAdbPhone& mdns(const std::string& instance, const std::string& type, const std::string& address);
  // An installed app; the returned object is its phone.json entry for further members
  // (icon, iconError, apkIcon, apkPaths, versionName, versionCode, launchable); call save()
  // after changing it.
  nlohmann::json& app(const std::string& label, const std::string& package, bool system = false);
  // The icon helper's answer for a package: PNG bytes, or an error message.
  fakeAdbPhone& icon(const std::string& package, std::string_view png);
  fakeAdbPhone& iconError(const std::string& package, const std::string& message);
  fakeAdbPhone& battery(int level, int scale = 100, int status = 3);
  // A shell command line (arguments joined by single spaces) and its answer.
  fakeAdbPhone& shell(const std::string& line, const std::string& out, const std::string& err = "", int exit = 0);
  // A fault: {"match": "shell dumpsys battery", "hang": true} and the like (README.md).
  fakeAdbPhone& fault(const nlohmann::json& fault);

  // What the fake's server holds now.
  nlohmann::json server() const;
  // Serials of the connected devices, in connection order.
  std::vector<std::string> connected() const;
  // Pairing addresses paired so far.
  std::vector<std::string> paired() const;
  // Marks the server running with this address connected, as after `adb connect`.
  void connectNow(const std::string& address);

  // The phone side of the forward to remote ("localabstract:NAME", "tcp:PORT") on the
  // device with this serial: where it listens, and a listener there.
  std::filesystem::path phoneSocket(const std::string& serial, const std::string& remote) const;
  std::unique_ptr<phoneSideSocket> listen(const std::string& serial, const std::string& remote) const;
  // The forward server's process id while it runs (forward-server.pid), else 0.
  pid_t forwardServer() const;
  // The process whose end also ends the forward server: the one that made this object,
  // unless a test names another.
  void ownedBy(pid_t pid) const;

  std::vector<fakeAdbCall> calls() const;
  // phone-commands.jsonl: every simple command the phone's shell ran, as it read it:
  // {"serial", "words" (after quoting and expansion), "assignments" {NAME: value}, "time"}.
  std::vector<nlohmann::json> commands() const;
  std::vector<fakeAdbPush> pushes() const;
  // installs.jsonl: {"serial", "command", "options", "files": [{"local","size","sha256"}],
  // "result", "package", "time"} per install.
  std::vector<nlohmann::json> installs() const;

  // Runs the fake against this phone.
  programResult run(const std::vector<std::string>& args, const std::string& input = "",
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // A valid 1×1 PNG image.
  static std::string tinyPng();

 private:
  nlohmann::json& appEntry(const std::string& package);

  std::filesystem::path folder_;
  bool owned_ = false;
  nlohmann::json phone_ = nlohmann::json::object();
};

}  // namespace oxae
