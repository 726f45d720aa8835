// fake-adb: answers like Google's adb client over a simulated phone (see README.md).

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tests/support/fake-adb/fake_adb.h"

namespace oxae::fakeAdb {
namespace {

// At most 1 MiB of standard input is read, both for the pairing prompt and for piped input.
constexpr std::size_t inputLimit = 1 << 20;

// One line as std::getline reads it for the pairing prompt: up to and with the line feed.
std::string readLine() {
  // Reading one byte at a time leaves everything after the line feed unread on stdin.
  std::string line;
  char ch;
  while (line.size() < inputLimit) {
    ssize_t n = ::read(STDIN_FILENO, &ch, 1);
    // A read cut short by a signal is retried; end of input or an error ends the line, which then
    // has no line feed.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line += ch;
    if (ch == '\n') break;
  }
  return line;
}

// What the caller gave on standard input without waiting for it to close: a file is read
// whole; a pipe until it ends or stays quiet for a moment (the real client streams stdin
// to the phone while the command runs, so a caller may keep it open).
std::string readAvailable() {
  struct stat info {};
  // A terminal gives no input, so an interactive call never waits for typing.
  if (::fstat(STDIN_FILENO, &info) != 0 || ::isatty(STDIN_FILENO)) return "";
  std::string data;
  char buffer[65536];
  bool stream = S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode);
  // Only regular files, pipes and sockets are read; anything else, such as a character device,
  // gives empty input.
  if (!stream && !S_ISREG(info.st_mode)) return "";
  while (data.size() < inputLimit) {
    if (stream) {
      pollfd ready{STDIN_FILENO, POLLIN, 0};
      // A pipe is read until no data is ready within 20 ms, or until it ends.
      if (::poll(&ready, 1, 20) <= 0) break;
    }
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

[[noreturn]] void hangUntilKilled() {
  for (;;) ::pause();
}

// The first phone.json fault that matches this call and has uses left; its use is counted.
std::optional<json> takeFault(call& c) {
  if (!c.phone.contains("faults")) return std::nullopt;
  std::string line = joined(c.args);
  const json& faults = c.phone["faults"];
  for (std::size_t i = 0; i < faults.size(); ++i) {
    const json& fault = faults[i];
    std::string match = text(fault, "match", "");
    // An empty match applies to every call; otherwise the whole command line must equal it or
    // start with it and a space, so "shell" matches "shell ls" but not "shellx".
    bool matches = match.empty() || line == match || line.starts_with(match + " ");
    if (!matches) continue;
    // A fault with a serial applies only when the call selected that exact serial, by -s or
    // ANDROID_SERIAL.
    if (fault.contains("serial") && c.serial != text(fault, "serial", "")) continue;
    bool take = true;
    if (fault.contains("times")) {
      long long times = fault["times"].get<long long>();
      // Uses are counted in faults-used.json under the fault's index, so they persist across
      // calls; once a fault with "times": 1 has fired, it is skipped and a later fault can match.
      c.state.updateFile("faults-used.json", json::object(), [&](json& used) {
        std::string key = std::to_string(i);
        long long count = used.value(key, 0LL);
        take = count < times;
        if (take) used[key] = count + 1;
      });
    }
    // A fault without "times" is taken on every matching call.
    if (take) return fault;
  }
  return std::nullopt;
}

void applyOutputFault(reply& answer, const std::string& kind) {
  // Every line feed gets a carriage return before it: "a\nb\n" becomes "a\r\nb\r\n".
  if (kind == "crlf") {
    std::string out;
    for (char ch : answer.out) {
      if (ch == '\n') out += '\r';
      out += ch;
    }
    answer.out = out;
  } else if (kind == "noTrailingNewline") {
    while (!answer.out.empty() && (answer.out.back() == '\n' || answer.out.back() == '\r')) answer.out.pop_back();
  } else if (kind == "garbage") {
    // NUL, bytes that are not UTF-8, a terminal escape, stray carriage returns.
    static const char garbage[] = "\x00\xff\xfe garbage \x1b[2J\xc3\x28 \x01\x02\r\r\n\xe2\x82" "\x80 tail";
    // The length drops only the final terminator; passing it keeps the embedded NUL, which a plain
    // C-string copy would cut at.
    answer.out.assign(garbage, sizeof garbage - 1);
  } else {
    throw std::runtime_error("phone.json: unknown output fault \"" + kind + "\"");
  }
}

// Stdout is written and flushed before stderr, and the reply's exit status is returned.
int finish(const reply& answer) {
  std::fwrite(answer.out.data(), 1, answer.out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(answer.err.data(), 1, answer.err.size(), stderr);
  std::fflush(stderr);
  return answer.exit;
}

int run(const std::vector<std::string>& all, const char* folder) {
  stateFolder state(folder);
  call c{state, json::object(), {}, std::nullopt, std::nullopt};

  // Global options, as the real client reads them before the command.
  std::string globalError;
  std::size_t i = 0;
  for (; i < all.size(); ++i) {
    const std::string& word = all[i];
    // These options take a value; the values of -H, -P and -L are consumed and ignored.
    if (word == "-s" || word == "-t" || word == "-H" || word == "-P" || word == "-L") {
      if (i + 1 >= all.size()) {
        globalError = word + " requires an argument";
        break;
      }
      if (word == "-s") c.serial = all[i + 1];
      if (word == "-t") {
        const std::string& id = all[i + 1];
        // -t accepts digits only: "-t 3" is kept, while "-t x3" or an empty id is an error.
        if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) {
          globalError = "invalid transport id";
          break;
        }
        c.transportId = std::stoll(id);
      }
      ++i;
    } else if (word.size() > 2 && word.starts_with("-s") && std::isdigit(static_cast<unsigned char>(word[2]))) {
      c.serial = word.substr(2);
    } else if (word == "-d" || word == "-e" || word == "-a") {
      // The simulated phones are all network devices; nothing to choose.
    } else {
      // The first word that is not a global option starts the command.
      break;
    }
  }
  // After an option error the command is left empty; the call is still logged before the error is
  // printed.
  if (!globalError.empty()) i = all.size();
  c.args.assign(all.begin() + static_cast<long>(i), all.end());
  if (!c.serial && !c.transportId) {
    // ANDROID_SERIAL applies only when neither -s nor -t was given, and an empty value is ignored.
    if (const char* fromEnvironment = std::getenv("ANDROID_SERIAL"); fromEnvironment && *fromEnvironment) {
      c.serial = fromEnvironment;
    }
  }

  std::optional<std::string> typedCode;
  std::string input;
  // The prompt appears only for pair without a code; the typed code loses its line feed, while the
  // log keeps the line as read.
  if (c.args.size() == 2 && c.args[0] == "pair") {
    std::fputs("Enter pairing code: ", stdout);
    std::fflush(stdout);
    input = readLine();
    if (!input.empty()) typedCode = input.ends_with('\n') ? input.substr(0, input.size() - 1) : input;
  } else {
    input = readAvailable();
  }
  // Each call is logged with its full arguments and input before the phone is read or a fault is
  // applied, so failing and hanging calls are recorded too.
  state.appendLine("calls.jsonl", json{{"args", all}, {"stdin", input}, {"time", nowMilliseconds()}});
  c.phone = state.phone();

  if (!globalError.empty()) return finish({"", "adb: " + globalError + "\n", 1});
  // A bare invocation prints the help text with exit status 1.
  if (c.args.empty()) {
    reply help = helpText();
    help.exit = 1;
    return finish(help);
  }

  auto fault = takeFault(c);
  if (fault) {
    // A fault acts in this order: delay, then hang, then canned reply; a fault with only a delay
    // or an output change goes on to run the command.
    if (fault->contains("delayMs")) {
      std::this_thread::sleep_for(std::chrono::milliseconds((*fault)["delayMs"].get<long long>()));
    }
    if (fault->value("hang", false)) hangUntilKilled();
    if (fault->contains("reply")) {
      const json& answer = (*fault)["reply"];
      return finish({text(answer, "stdout", ""), text(answer, "stderr", ""), answer.value("exit", 0)});
    }
  }

  reply answer;
  const std::string& command = c.args[0];
  if (isHostCommand(command)) {
    answer = hostCommand(c, typedCode);
  } else if (isDeviceCommand(command)) {
    answer = deviceCommand(c);
  } else {
    answer = {"", "adb: unknown command " + command + "\n", 1};
  }
  // The output fault is applied after the command has run, so its changes to the state are kept.
  if (fault && fault->contains("output")) applyOutputFault(answer, text(*fault, "output", ""));
  return finish(answer);
}

}  // namespace
}  // namespace oxae::fakeAdb

int main(int argc, char** argv) {
  // The state folder must be set and must be a directory before any command runs.
  const char* folder = std::getenv("FAKE_ADB_STATE");
  if (!folder || !*folder) {
    std::fputs(
        "fake-adb: FAKE_ADB_STATE is not set: it must name the folder that holds the simulated phone "
        "(see tests/support/fake-adb/README.md)\n",
        stderr);
    return 1;
  }
  struct stat info {};
  if (::stat(folder, &info) != 0 || !S_ISDIR(info.st_mode)) {
    std::fprintf(stderr, "fake-adb: FAKE_ADB_STATE names %s, which is not a folder\n", folder);
    return 1;
  }
  try {
    // "--serve-forwards" runs the forward server only when it is the sole argument.
    if (argc == 2 && std::string(argv[1]) == "--serve-forwards") return oxae::fakeAdb::serveForwards(folder);
    return oxae::fakeAdb::run(std::vector<std::string>(argv + 1, argv + argc), folder);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake-adb: %s\n", e.what());
    return 1;
  }
}
