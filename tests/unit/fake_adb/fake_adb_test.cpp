// The fake adb against the texts and exit codes of Google's adb client, and the state
// changes and logs that phone-engine tests rely on.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>

#include "base/hash.h"
#include "tests/support/fake_adb_phone.h"

extern char** environ;

namespace oxae {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// The serial that most tests describe, connect and pass with -s. The fake echoes it back in
// get-serialno, forward --list and its error texts, so those expectations are built from it.
constexpr const char* phoneAddress = "192.168.1.65:45173";
// The two stderr lines expected from the first call that needs a server while none is running.
// Calls made after that print nothing on stderr until kill-server ends the server.
constexpr const char* daemonLines = "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n";

// One row of a table: the arguments given to the fake adb, and the exact stdout, stderr and exit
// code it must produce.
struct expected {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int exit;
};

// Runs the rows in order against one phone, so each row sees the state that the rows before it
// left, such as a started server or a connection. The checks are EXPECT rather than ASSERT, so a
// mismatch reports the row's arguments and the later rows still run.
void expectRuns(const fakeAdbPhone& phone, const std::vector<expected>& table) {
  for (const auto& row : table) {
    auto got = phone.run(row.args);
    std::string what = ::testing::PrintToString(row.args);
    EXPECT_EQ(got.out, row.out) << what;
    EXPECT_EQ(got.err, row.err) << what;
    EXPECT_EQ(got.exit, row.exit) << what;
  }
}

// A PC file for push and install, kept in the phone's folder so it goes with it.
std::filesystem::path writeFile(const fakeAdbPhone& phone, const std::string& name, const std::string& bytes) {
  // Under the phone's folder, in a "pc" subfolder, so the file goes away with the folder and
  // cannot be mistaken for a path on the phone.
  auto path = phone.folder() / "pc" / name;
  // create_directories also succeeds when the folder already exists, so several files can be
  // written for one phone.
  std::filesystem::create_directories(path.parent_path());
  // Binary mode keeps bytes such as '\0' and '\r' as they are. The unnamed stream is flushed and
  // closed at the end of this statement, before the path is returned and used.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// A descriptor closed with its scope.
class ownedFd {
 public:
  // Takes over fd. A negative value is allowed and means there is nothing to close, so a failed
  // connectPort or accept can be wrapped first and checked through get().
  explicit ownedFd(int fd) : fd_(fd) {}
  ~ownedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Copying is deleted so that two objects can never close the same descriptor.
  ownedFd(const ownedFd&) = delete;
  ownedFd& operator=(const ownedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A connection to a PC port of the forward, or -1 with errno set.
int connectPort(int port) {
  // SOCK_CLOEXEC keeps the socket out of the fake adb processes that the test starts later, so no
  // child can hold a test connection open after the test closes it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Loopback only, because the forward binds its port on the local machine.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // close may overwrite errno. It is restored because callers read it after a -1, for example to
    // tell ECONNREFUSED from other failures once a forward has been removed.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// Whether the peer ends the stream (rather than sending or staying silent) within limit.
bool endsWithin(int fd, std::chrono::milliseconds limit) {
  // POLLIN also reports an end of stream, so a single poll covers both data and an orderly close.
  pollfd ready{fd, POLLIN, 0};
  // A timeout or a poll error gives false: a peer that stays silent has not ended the stream.
  if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte;
  // recv returns 0 only at an orderly end. A received byte means the peer sent data, and -1 (for
  // example on a reset) is an error; both give false.
  return ::recv(fd, &byte, 1, 0) == 0;
}

// Up to size bytes, as many as arrive within limit.
std::string receive(int fd, std::size_t size, std::chrono::milliseconds limit) {
  // One deadline for the whole loop, so limit bounds the total time and not each single wait.
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string got;
  while (got.size() < size) {
    // The wait is recomputed every round. For example, with a 5s limit and 3.2s already spent, the
    // next poll waits at most 1.8s.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    // Asks for no more than is still missing, so the result is never longer than size, even when
    // more data is queued.
    ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, size - got.size()), 0);
    // An end of stream or an error stops the loop with whatever has arrived, which the caller's
    // comparison then shows as short.
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// Sends data on from while reading it on to, until all of it arrived or limit passed:
// more than every buffer on the way holds, so the relay must wait for a slow reader.
std::string carry(int from, int to, const std::string& data, std::chrono::milliseconds limit) {
  // The limit bounds the whole exchange. Each poll below is also capped at 100ms, so an idle round
  // still rechecks the deadline.
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string got;
  std::size_t sent = 0;
  while (got.size() < data.size() && std::chrono::steady_clock::now() < deadline) {
    // POLLOUT is asked for only while unsent bytes remain. Once everything is sent, only data
    // arriving on to can wake the poll.
    pollfd fds[2] = {{from, static_cast<short>(sent < data.size() ? POLLOUT : 0), 0}, {to, POLLIN, 0}};
    // On a timeout or a poll error the loop just goes round again; the deadline in the loop
    // condition ends it.
    if (::poll(fds, 2, 100) <= 0) continue;
    if (fds[0].revents & POLLOUT) {
      // MSG_DONTWAIT makes a full buffer return a partial count or -1 instead of blocking.
      // Otherwise this thread could block on sending while the relay blocks waiting for it to
      // read, and neither would move. Chunks are at most 64 KiB. MSG_NOSIGNAL turns a closed peer
      // into EPIPE rather than a SIGPIPE that would kill the test.
      ssize_t n = ::send(from, data.data() + sent, std::min<std::size_t>(data.size() - sent, 65536),
                         MSG_DONTWAIT | MSG_NOSIGNAL);
      // A failed send (-1, for example EAGAIN) is dropped, and the same bytes are offered again on
      // the next round.
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    if (fds[1].revents & POLLIN) {
      char buffer[65536];
      ssize_t n = ::recv(to, buffer, sizeof buffer, MSG_DONTWAIT);
      // An end of stream or an error on the reading side stops the loop early, so the result comes
      // out shorter than data and the caller's comparison fails.
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }
  return got;
}

// Whether the process ends within limit (it need not be a child of this one).
bool endsInTime(pid_t pid, std::chrono::milliseconds limit) {
  // A pidfd can be polled for any process, not only a child. waitpid cannot wait for the forward
  // server, because the fake adb started it and not this test.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means no such process exists any more, which counts as having ended. Any other failure
  // to open the pidfd gives false.
  if (fd < 0) return errno == ESRCH;
  pollfd ready{fd, POLLIN, 0};
  // A pidfd becomes readable when its process terminates, so poll returns 1 exactly when the
  // process ended within limit.
  bool ended = ::poll(&ready, 1, static_cast<int>(limit.count())) == 1;
  ::close(fd);
  return ended;
}

TEST(FakeAdb, RefusesToRunWithoutItsStateFolder) {
  // The last argument lists FAKE_ADB_STATE among the variables for this run, which, as the error
  // checked below shows, leaves the variable unset for the fake.
  programRun run(fakeAdbPhone::program(), {"devices"}, {}, "", {"FAKE_ADB_STATE"});
  auto got = run.wait(10s);
  EXPECT_EQ(got.exit, 1);
  EXPECT_THAT(got.err, HasSubstr("FAKE_ADB_STATE is not set"));
  EXPECT_EQ(got.out, "");

  // The variable is set, but to a path that does not exist, and the fake must name that path in
  // its error.
  programRun missing(fakeAdbPhone::program(), {"devices"}, {{"FAKE_ADB_STATE", "/nonexistent/fake-adb"}}, "");
  got = missing.wait(10s);
  EXPECT_EQ(got.exit, 1);
  EXPECT_THAT(got.err, HasSubstr("/nonexistent/fake-adb, which is not a folder"));
}

TEST(FakeAdb, BrokenPhoneDescriptionIsReportedClearly) {
  fakeAdbPhone phone;
  // Written straight to the file, bypassing save(), and cut off in the middle of an array so that
  // parsing phone.json fails.
  std::ofstream(phone.folder() / "phone.json") << "{\"apps\": [";
  auto got = phone.run({"devices"});
  EXPECT_EQ(got.exit, 1);
  EXPECT_THAT(got.err, HasSubstr("fake-adb: "));
  EXPECT_THAT(got.err, HasSubstr("phone.json"));
  // Logged all the same, so the test sees what was asked.
  ASSERT_EQ(phone.calls().size(), 1u);
  EXPECT_THAT(phone.calls()[0].args, ElementsAre("devices"));
}

TEST(FakeAdb, ServerStartsOnFirstContactAndKillServerForgetsConnections) {
  fakeAdbPhone phone;
  phone.endpoint(phoneAddress);
  // Order matters here. A first kill-server with no server running reports the refused connection
  // and still exits 0. The first devices call prints daemonLines and the second prints nothing on
  // stderr. After kill-server, the first start-server prints them again, and the devices call that
  // follows lists no device, because the connect made before kill-server was dropped.
  expectRuns(phone, {
                        // Neither version nor an unknown command talk to the server.
                        {{"bogus"}, "", "adb: unknown command bogus\n", 1},
                        {{"kill-server"}, "", "cannot connect to daemon at tcp:5037: Connection refused\n", 0},
                        {{"devices"}, "List of devices attached\n\n", daemonLines, 0},
                        {{"devices"}, "List of devices attached\n\n", "", 0},
                        {{"connect", phoneAddress}, "connected to 192.168.1.65:45173\n", "", 0},
                        {{"kill-server"}, "", "", 0},
                        {{"start-server"}, "", daemonLines, 0},
                        {{"start-server"}, "", "", 0},
                        {{"devices"}, "List of devices attached\n\n", "", 0},
                    });
  // The state confirms what the last devices row showed: kill-server removed the connection that
  // connect made.
  EXPECT_THAT(phone.connected(), IsEmpty());
}

TEST(FakeAdb, VersionAndHelpNameTheWirelessCommands) {
  fakeAdbPhone phone;
  auto version = phone.run({"version"});
  EXPECT_EQ(version.exit, 0);
  // Only the prefix is fixed; the text after "Version " is not checked.
  EXPECT_THAT(version.out, ::testing::StartsWith("Android Debug Bridge version 1.0.41\nVersion "));
  // The version text must name the path of the running fake program itself.
  EXPECT_THAT(version.out, HasSubstr("Installed as " + fakeAdbPhone::program().string() + "\n"));
  auto help = phone.run({"help"});
  EXPECT_EQ(help.exit, 0);
  EXPECT_THAT(help.out, HasSubstr("\n pair HOST[:PORT] [PAIRING CODE]\n"));
  EXPECT_THAT(help.out, HasSubstr("\n mdns services "));
  // With no arguments, help text still goes to stdout, but the exit code is 1.
  auto bare = phone.run({});
  EXPECT_EQ(bare.exit, 1);
  EXPECT_THAT(bare.out, HasSubstr(" pair HOST[:PORT]"));
}

TEST(FakeAdb, ConnectOutcomesAllExitZeroAndOnlySuccessConnects) {
  fakeAdbPhone phone;
  // Each endpoint has a behaviour name that decides how connect answers. The paired one also needs
  // a successful pair at its pairing address and code before connect succeeds.
  phone.endpoint("192.168.1.65:5555", "accept")
      .endpoint("192.168.1.66:5555", "refuse")
      .endpoint("192.168.1.67:5555", "unauthorized")
      .endpoint("192.168.1.68:5555", "timeout")
      .endpoint("192.168.1.69:5555", "paired")
      .pairing("192.168.1.69:37001", "246810", "adb-69-guid");
  // Started first, so that no row in the table gets daemonLines on stderr.
  phone.run({"start-server"});
  expectRuns(phone, {
                        {{"connect", "192.168.1.65"}, "connected to 192.168.1.65:5555\n", "", 0},
                        {{"connect", "192.168.1.65:5555"}, "already connected to 192.168.1.65:5555\n", "", 0},
                        {{"connect", "192.168.1.66:5555"},
                         "failed to connect to '192.168.1.66:5555': Connection refused\n", "", 0},
                        {{"connect", "192.168.1.67:5555"}, "failed to authenticate to 192.168.1.67:5555\n", "", 0},
                        {{"connect", "192.168.1.68:5555"}, "failed to connect to 192.168.1.68:5555\n", "", 0},
                        // Both stay listed, unusable, and a second connect calls them connected.
                        {{"connect", "192.168.1.68:5555"}, "already connected to 192.168.1.68:5555\n", "", 0},
                        {{"-s", "192.168.1.67:5555", "get-state"}, "", "error: device unauthorized.\n"
                         "This adb server's $ADB_VENDOR_KEYS is not set\nTry 'adb kill-server' if that seems wrong.\n"
                         "Otherwise check for a confirmation dialog on your device.\n", 1},
                        {{"-s", "192.168.1.68:5555", "get-state"}, "", "error: device offline\n", 1},
                        {{"devices", "-l"},
                         "List of devices attached\n"
                         "192.168.1.65:5555      device product:panther model:Pixel_7 device:panther transport_id:1\n"
                         "192.168.1.67:5555      unauthorized transport_id:2\n"
                         "192.168.1.68:5555      offline transport_id:3\n\n",
                         "", 0},
                        // An address nobody described answers like a closed port.
                        {{"connect", "10.1.2.3:5555"}, "failed to connect to '10.1.2.3:5555': Connection refused\n",
                         "", 0},
                        {{"connect", "phone.local:port"}, "bad port number 'port' in 'phone.local:port'\n", "", 0},
                        {{"connect"}, "", "adb: usage: adb connect HOST[:PORT]\n", 1},
                        // A phone that needs pairing first.
                        {{"connect", "192.168.1.69:5555"}, "failed to authenticate to 192.168.1.69:5555\n", "", 0},
                        {{"pair", "192.168.1.69:37001", "246810"},
                         "Successfully paired to 192.168.1.69:37001 [guid=adb-69-guid]\n", "", 0},
                        {{"connect", "192.168.1.69:5555"}, "connected to 192.168.1.69:5555\n", "", 0},
                        {{"disconnect", "192.168.1.65:5555"}, "disconnected 192.168.1.65:5555\n", "", 0},
                        {{"disconnect", "192.168.1.65:5555"}, "", "error: no such device '192.168.1.65:5555'\n", 1},
                    });
  EXPECT_THAT(phone.connected(), ElementsAre("192.168.1.67:5555", "192.168.1.68:5555", "192.168.1.69:5555"));
  EXPECT_THAT(phone.paired(), ElementsAre("192.168.1.69:37001"));
}

TEST(FakeAdb, SilentPhoneKeepsConnectWaitingUntilKilled) {
  fakeAdbPhone phone;
  phone.endpoint(phoneAddress, "silent");
  // The silent endpoint never answers, so the run is stopped at 500ms and reports timedOut, with
  // no output and no connection added.
  auto got = phone.run({"connect", phoneAddress}, "", 500ms);
  EXPECT_TRUE(got.timedOut);
  EXPECT_EQ(got.out, "");
  EXPECT_THAT(phone.connected(), IsEmpty());
  // The call was logged before the fake started waiting.
  ASSERT_EQ(phone.calls().size(), 1u);
  EXPECT_THAT(phone.calls()[0].args, ElementsAre("connect", phoneAddress));
}

TEST(FakeAdb, DeviceSelectionErrorsDifferByCommand) {
  fakeAdbPhone phone;
  // Started first, so that the rows below carry no daemonLines.
  phone.run({"start-server"});
  // With no device and with an unknown serial, each command words its error differently: get-state
  // prefixes "error:", shell and install "adb:", forward and reverse "adb: error:". push prints
  // its error on stdout instead of stderr.
  expectRuns(phone, {
                        {{"get-state"}, "", "error: no devices/emulators found\n", 1},
                        {{"-s", phoneAddress, "get-state"}, "", "error: device '192.168.1.65:45173' not found\n", 1},
                        {{"-s", phoneAddress, "shell", "echo", "hi"}, "", "adb: device '192.168.1.65:45173' not found\n",
                         1},
                        {{"forward", "tcp:0", "localabstract:x"}, "", "adb: error: no devices/emulators found\n", 1},
                        {{"-s", phoneAddress, "reverse", "tcp:8767", "tcp:9000"}, "",
                         "adb: error: device '192.168.1.65:45173' not found\n", 1},
                        {{"-s", phoneAddress, "push", "/etc/hostname", "/data/local/tmp/x"},
                         "adb: error: failed to get feature set: device '192.168.1.65:45173' not found\n", "", 1},
                        {{"-s", phoneAddress, "install", "-r", "x.apk"}, "",
                         "adb: device '192.168.1.65:45173' not found\n", 1},
                        {{"-s"}, "", "adb: -s requires an argument\n", 1},
                    });
  // Two connected devices: commands without -s are now ambiguous, while -s and -t still pick one.
  phone.endpoint(phoneAddress).endpoint("192.168.1.70:5555");
  phone.connectNow(phoneAddress);
  phone.connectNow("192.168.1.70:5555");
  // -t 2 picks transport id 2, which is the second device connected above.
  expectRuns(phone, {
                        {{"get-state"}, "", "error: more than one device/emulator\n", 1},
                        {{"shell", "echo", "hi"}, "", "adb: more than one device/emulator\n", 1},
                        {{"-s", phoneAddress, "get-state"}, "device\n", "", 0},
                        {{"-s", phoneAddress, "get-serialno"}, "192.168.1.65:45173\n", "", 0},
                        {{"-t", "2", "get-serialno"}, "192.168.1.70:5555\n", "", 0},
                    });
  // phone() is edited in memory, and save() writes it to phone.json so that the next run of the
  // fake reads it. Without save, the fake would still see the old state.
  phone.phone()["endpoints"]["192.168.1.70:5555"]["state"] = "offline";
  phone.save();
  expectRuns(phone, {{{"-s", "192.168.1.70:5555", "get-state"}, "", "error: device offline\n", 1}});
}

TEST(FakeAdb, LongDeviceListPadsSerialsAndSanitisesTheModel) {
  fakeAdbPhone phone;
  // Each character of the model that is not a letter or digit becomes '_' in devices -l: "Galaxy
  // S23+ (5G)" gives "Galaxy_S23___5G_", where the space, '+', space, '(' and ')' are each
  // replaced. The product keeps its space.
  phone.phone()["model"] = "Galaxy S23+ (5G)";
  phone.phone()["product"] = "dm2q xx";
  phone.phone()["device"] = "dm2q";
  phone.endpoint("192.168.1.70:5555").endpoint(phoneAddress);
  // Described as raw JSON with only a state, and no behaviour name.
  phone.phone()["endpoints"]["192.168.1.71:5555"] = {{"state", "unauthorized"}};
  phone.save();
  phone.connectNow(phoneAddress);
  phone.connectNow("192.168.1.70:5555");
  phone.connectNow("192.168.1.71:5555");
  // An mDNS service name used as a serial. At 44 characters it is longer than the pad width, so it
  // is followed by a single space.
  phone.connectNow("adb-R58M123ABCD-AbCdEf._adb-tls-connect._tcp");
  auto got = phone.run({"devices", "-l"});
  EXPECT_EQ(got.exit, 0);
  EXPECT_EQ(got.err, "");
  // Sorted by serial; %-22s pads short serials and never cuts long ones; the trailing
  // blank line is part of the output.
  EXPECT_EQ(got.out,
            "List of devices attached\n"
            "192.168.1.65:45173     device product:dm2q xx model:Galaxy_S23___5G_ device:dm2q transport_id:1\n"
            "192.168.1.70:5555      device product:dm2q xx model:Galaxy_S23___5G_ device:dm2q transport_id:2\n"
            "192.168.1.71:5555      unauthorized transport_id:3\n"
            "adb-R58M123ABCD-AbCdEf._adb-tls-connect._tcp device product:dm2q xx model:Galaxy_S23___5G_ "
            "device:dm2q transport_id:4\n"
            "\n");
  // Without -l, each line is just the serial and the state separated by a tab, in the same order
  // and with the same trailing blank line.
  EXPECT_EQ(phone.run({"devices"}).out,
            "List of devices attached\n"
            "192.168.1.65:45173\tdevice\n"
            "192.168.1.70:5555\tdevice\n"
            "192.168.1.71:5555\tunauthorized\n"
            "adb-R58M123ABCD-AbCdEf._adb-tls-connect._tcp\tdevice\n"
            "\n");
  // An unknown option gives the usage line on stderr and exit 1.
  expectRuns(phone, {{{"devices", "-x"}, "", "adb: adb devices [-l]\n", 1}});
}

TEST(FakeAdb, MdnsServicesAreListedTabSeparated) {
  fakeAdbPhone phone;
  // The second service type ends with a dot, and the listing prints it exactly as given.
  phone.mdns("adb-R58M123ABCD-AbCdEf", "_adb-tls-connect._tcp", phoneAddress)
      .mdns("studio-0123456789abcdef", "_adb-tls-pairing._tcp.", "192.168.1.65:37001");
  phone.run({"start-server"});
  // Each service is a line of instance, type and address separated by tabs, and the list ends with
  // a blank line. A missing or unknown mdns subcommand exits 1 with its own text.
  expectRuns(phone, {
                        {{"mdns", "services"},
                         "List of discovered mdns services\n"
                         "adb-R58M123ABCD-AbCdEf\t_adb-tls-connect._tcp\t192.168.1.65:45173\n"
                         "studio-0123456789abcdef\t_adb-tls-pairing._tcp.\t192.168.1.65:37001\n"
                         "\n",
                         "", 0},
                        {{"mdns", "check"}, "mdns daemon version [Openscreen discovery 0.0.0]\n", "", 0},
                        {{"mdns"}, "", "adb: mdns requires an argument\n", 1},
                        {{"mdns", "browse"}, "", "adb: unknown mdns command [browse]\n", 1},
                    });
}

TEST(FakeAdb, PairingCodeIsReadFromStandardInputAfterThePrompt) {
  fakeAdbPhone phone;
  phone.pairing("192.168.1.65:37001", "482913", "adb-R58M123ABCD-AbCdEf");
  phone.mdns("adb-R58M123ABCD-AbCdEf", "_adb-tls-connect._tcp", phoneAddress);
  // "paired" makes connect succeed only after a successful pair, which the automatic connect
  // checked below relies on.
  phone.endpoint(phoneAddress, "paired");
  phone.run({"start-server"});

  // The code is sent on stdin. The prompt has no newline, so the result follows on the same stdout
  // line. A wrong code still exits 0 and pairs nothing.
  auto wrong = phone.run({"pair", "192.168.1.65:37001"}, "111111\n");
  EXPECT_EQ(wrong.out, "Enter pairing code: Failed: Wrong password or connection was dropped.\n");
  EXPECT_EQ(wrong.exit, 0);
  EXPECT_THAT(phone.paired(), IsEmpty());

  // Empty stdin: the prompt is printed and the run exits 1 with an error on stderr.
  auto none = phone.run({"pair", "192.168.1.65:37001"}, "");
  EXPECT_EQ(none.out, "Enter pairing code: ");
  EXPECT_EQ(none.err, "adb: No pairing code provided\n");
  EXPECT_EQ(none.exit, 1);

  auto right = phone.run({"pair", "192.168.1.65:37001"}, "482913\n");
  EXPECT_EQ(right.out, "Enter pairing code: Successfully paired to 192.168.1.65:37001 [guid=adb-R58M123ABCD-AbCdEf]\n");
  EXPECT_EQ(right.exit, 0);
  EXPECT_THAT(phone.paired(), ElementsAre("192.168.1.65:37001"));
  // The client connects by itself to the advertised connect service of the paired phone.
  EXPECT_THAT(phone.connected(), ElementsAre("adb-R58M123ABCD-AbCdEf._adb-tls-connect._tcp"));

  // Four logged calls: start-server, then the wrong, empty and right pair runs. Each entry keeps
  // the stdin that call got.
  auto calls = phone.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_THAT(calls[3].args, ElementsAre("pair", "192.168.1.65:37001"));
  EXPECT_EQ(calls[3].input, "482913\n");
  // Each logged call also carries a time, checked here against a fixed lower bound.
  EXPECT_GT(calls[3].time, 1700000000000LL);
  // A pairing service named by its mDNS instance resolves to its address.
  phone.mdns("studio-0123456789abcdef", "_adb-tls-pairing._tcp", "192.168.1.65:37001");
  auto byName = phone.run({"pair", "studio-0123456789abcdef"}, "482913\n");
  EXPECT_EQ(byName.out, "Enter pairing code: Successfully paired to studio-0123456789abcdef [guid=adb-R58M123ABCD-AbCdEf]\n");
}

TEST(FakeAdb, PushRecordsNameSizeAndDigest) {
  fakeAdbPhone phone;
  phone.endpoint(phoneAddress);
  phone.connectNow(phoneAddress);
  // Every byte depends on its position, so a lost, repeated or reordered stretch changes the
  // recorded digest.
  std::string bytes(70000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  auto server = writeFile(phone, "server.jar", bytes);
  auto got = phone.run({"-s", phoneAddress, "push", server.string(), "/data/local/tmp/phone-desktop-5.0.1.jar"});
  EXPECT_EQ(got.exit, 0);
  // Rate and duration vary from run to run, so only their shape is matched. The byte count must be
  // exact.
  EXPECT_THAT(got.out, ::testing::MatchesRegex(server.string() +
                                               ": 1 file pushed, 0 skipped\\. [0-9.]+ MB/s \\(70000 bytes in "
                                               "[0-9.]+s\\)\n"));
  // A remote path ending in '/' is a folder: the local file name is appended, which gives
  // "/sdcard/Download/server.jar" in pushes[1].
  auto into = phone.run({"-s", phoneAddress, "push", server.string(), "/sdcard/Download/"});
  EXPECT_EQ(into.exit, 0);
  // A missing local file fails on stdout with exit 1 and is not recorded, which is why only two
  // pushes are logged.
  auto missing = phone.run({"-s", phoneAddress, "push", "/nonexistent/file", "/sdcard/"});
  EXPECT_EQ(missing.out, "adb: error: cannot stat '/nonexistent/file': No such file or directory\n");
  EXPECT_EQ(missing.exit, 1);

  auto pushes = phone.pushes();
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[0].serial, phoneAddress);
  EXPECT_EQ(pushes[0].local, server.string());
  EXPECT_EQ(pushes[0].remote, "/data/local/tmp/phone-desktop-5.0.1.jar");
  EXPECT_EQ(pushes[0].size, 70000u);
  EXPECT_EQ(pushes[0].sha256, sha256Hex(bytes));
  EXPECT_EQ(pushes[1].remote, "/sdcard/Download/server.jar");
}

TEST(FakeAdb, ShellJoinsArgumentsAndAnswersFromThePhone) {
  fakeAdbPhone phone;
  phone.endpoint(phoneAddress);
  phone.connectNow(phoneAddress);
  // The answer is keyed on the exact line "sh -c 'echo  two'", with two spaces, and returns
  // stdout, stderr and exit code 3.
  phone.shell("sh -c 'echo  two'", "two\n", "warning\n", 3);
  // Level 57, scale 200 and status 2, as the dumpsys rows below print them. The other battery
  // fields come from the fake itself.
  phone.battery(57, 200, 2);
  phone.phone()["display"] = {{"size", "1440x3120"}, {"overrideSize", "1080x2340"}, {"density", 560}};
  phone.phone()["wifi"] = {{{"interface", "wlan0"}, {"address", "192.168.1.65"}, {"prefix", 24}},
                           {{"interface", "rmnet0"}, {"address", "10.20.30.40"}, {"prefix", 30}}};
  phone.save();
  const std::string s = phoneAddress;
  // In the first row, "'echo " ends with a space, so the join gives two spaces and matches the set
  // answer. -n, -T and -e none are consumed as options. -x is consumed too, and the unknown
  // frobnicate gets 127. -q is rejected as an option. ip -o also lists lo, and an interface that
  // was not described exits 1.
  expectRuns(phone,
             {
                 // Arguments are joined by single spaces without quoting; the exit code is the phone's.
                 {{"-s", s, "shell", "sh", "-c", "'echo ", "two'"}, "two\n", "warning\n", 3},
                 {{"-s", s, "shell", "-n", "-T", "-e", "none", "sh -c 'echo  two'"}, "two\n", "warning\n", 3},
                 {{"-s", s, "shell", "-x", "frobnicate", "--now"}, "",
                  "/system/bin/sh: frobnicate: inaccessible or not found\n", 127},
                 {{"-s", s, "shell", "-q", "ls"}, "", "adb shell: invalid option -- 'q'\n", 1},
                 {{"-s", s, "shell", "dumpsys", "battery"},
                  "Current Battery Service state:\n  AC powered: false\n  USB powered: true\n"
                  "  Wireless powered: false\n  Max charging current: 500000\n  Max charging voltage: 5000000\n"
                  "  Charge counter: 2867000\n  status: 2\n  health: 2\n  present: true\n  level: 57\n"
                  "  scale: 200\n  voltage: 4012\n  temperature: 285\n  technology: Li-ion\n",
                  "", 0},
                 {{"-s", s, "shell", "wm", "size", "-d", "0"}, "Physical size: 1440x3120\nOverride size: 1080x2340\n",
                  "", 0},
                 {{"-s", s, "shell", "wm", "density"}, "Physical density: 560\n", "", 0},
                 {{"-s", s, "shell", "ip", "-f", "inet", "addr", "show", "wlan0"},
                  "30: wlan0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc mq state UP group default qlen 3000\n"
                  "    inet 192.168.1.65/24 brd 192.168.1.255 scope global wlan0\n"
                  "       valid_lft forever preferred_lft forever\n",
                  "", 0},
                 {{"-s", s, "shell", "ip", "-f", "inet", "addr", "show", "wlan1"}, "",
                  "Device \"wlan1\" does not exist.\n", 1},
                 {{"-s", s, "shell", "ip", "-o", "-4", "addr", "show"},
                  "1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever preferred_lft forever\n"
                  "30: wlan0    inet 192.168.1.65/24 brd 192.168.1.255 scope global wlan0\\       valid_lft "
                  "forever preferred_lft forever\n"
                  "31: rmnet0    inet 10.20.30.40/30 brd 10.20.30.43 scope global rmnet0\\       valid_lft "
                  "forever preferred_lft forever\n",
                  "", 0},
                 {{"-s", s, "shell", "ip", "route"},
                  "192.168.1.0/24 dev wlan0 proto kernel scope link src 192.168.1.65 \n"
                  "10.20.30.40/30 dev rmnet0 proto kernel scope link src 10.20.30.40 \n",
                  "", 0},
             });
  // A forced terminal merges the streams and ends lines with CR LF; a single -t without
  // a terminal says why it allocates none.
  expectRuns(phone, {
                        {{"-s", s, "shell", "-tt", "sh", "-c", "'echo  two'"}, "two\r\nwarning\r\n", "", 3},
                        {{"-s", s, "shell", "-t", "echo", "hi"}, "hi\n",
                         "Remote PTY will not be allocated because stdin is not a terminal.\n"
                         "Use multiple -t options to force remote PTY allocation.\n",
                         0},
                    });
}

// The remote arguments, joined by single spaces, are read by the phone's /system/bin/sh
// (mksh); these answers are mksh's own.
TEST(FakeAdb, ShellReadsTheLineAsThePhonesShellDoes) {
  fakeAdbPhone phone;
  phone.endpoint(phoneAddress);
  phone.connectNow(phoneAddress);
  phone.shell("getprop ro.serialno", "R58M123ABCD\n");
  struct row {
    std::vector<std::string> remote;
    std::string out;
    std::string err;
    int exit;
  };
  // Constructs the fake refuses to act out all share this text and exit 2, rather than being read
  // in some other way.
  const std::string refused = "fake-adb: the simulated phone's shell does not act out ";
  const std::vector<row> table = {
      {{"echo 'a b'"}, "a b\n", "", 0},
      {{"echo", "'a", "b'"}, "a b\n", "", 0},
      {{R"(echo "a  b"   c)"}, "a  b c\n", "", 0},
      {{R"(echo a\ b "c\d\$" 'e\f')"}, "a b c\\d$ e\f\n", "", 0},
      {{R"(echo 'it'\''s' "x'y" 'q"r')"}, "it's x'y q\"r\n", "", 0},
      {{R"(x='a  b'; echo $x; echo "$x")"}, "a b\na  b\n", "", 0},
      {{R"(x=; echo a${x}b "" $x c)"}, "ab  c\n", "", 0},
      {{"false; echo $?"}, "1\n", "", 0},
      {{"false || echo no && echo yes"}, "no\nyes\n", "", 0},
      {{"true && false || echo recovered"}, "recovered\n", "", 0},
      {{"! false; echo $?"}, "0\n", "", 0},
      {{"exit 3; echo never"}, "", "", 3},
      {{R"(sh -c 'echo $0 $1 "$2"' zero one "two  three")"}, "zero one two  three\n", "", 0},
      {{R"(x=5; sh -c 'echo "[$x]"'; export x; sh -c 'echo "[$x]"')"}, "[]\n[5]\n", "", 0},
      {{"echo a #; echo b"}, "a\n", "", 0},
      {{R"(echo "a\tb" 'c\\d')"}, "a\tb c\\d\n", "", 0},
      {{"echo -n one; echo two"}, "onetwo\n", "", 0},
      {{R"(echo 'a;b' "c&&d" e\|f)"}, "a;b c&&d e|f\n", "", 0},
      {{R"(echo "$"a $ "$" "$HOME")"}, "$a $ $ /\n", "", 0},
      {{"echo a >/dev/null; echo b 1>&2"}, "", "b\n", 0},
      {{"echo a 2>&1 >/dev/null"}, "", "", 0},
      // The phone's commands get the words the shell made, and a test's answer for one
      // command counts inside a longer line.
      {{"getprop 'ro.product.model' && getprop ro.serialno; echo done"}, "Pixel 7\nR58M123ABCD\ndone\n", "", 0},
      {{R"(/system/bin/wm "size")"}, "Physical size: 1080x2400\n", "", 0},
      // The shell's own errors.
      {{"echo 'a"}, "", "/system/bin/sh: no closing quote\n", 1},
      {{"echo a &&"}, "", "/system/bin/sh: syntax error: unexpected EOF\n", 1},
      {{"; echo a"}, "", "/system/bin/sh: syntax error: unexpected ';'\n", 1},
      {{"frob x; echo $?"}, "127\n", "/system/bin/sh: frob: inaccessible or not found\n", 0},
      {{"sh -c 'frob'"}, "", "sh: frob: inaccessible or not found\n", 127},
      // What the fake does not act out fails loudly instead of being read some other way.
      {{"echo a; echo b | cat"}, "", refused + "pipes (|) (in: echo a; echo b | cat)\n", 2},
      {{"echo $(getprop ro.serialno)"}, "",
       refused + "command substitution $(...) (in: echo $(getprop ro.serialno))\n", 2},
      {{"if true; then echo; fi"}, "", refused + "the control structure 'if' (in: if true; then echo; fi)\n", 2},
      {{"echo a > /sdcard/a.txt"}, "", refused + "writing the phone's file /sdcard/a.txt (in: echo a > /sdcard/a.txt)\n",
       2},
      {{"echo {a,b}"}, "", refused + "brace expansion {a,b} (in: echo {a,b})\n", 2},
      {{"echo a*"}, "", refused + "pathname expansion of a* (in: echo a*)\n", 2},
      {{"x='*'; echo \"$x\" $x"}, "", refused + "pathname expansion of $x (*) (in: x='*'; echo \"$x\" $x)\n", 2},
      {{"echo $'a\\tb'"}, "", refused + "the quoting $'...' (in: echo $'a\\tb')\n", 2},
  };
  // Unlike expectRuns, the rows hold only the remote words. The failure message names those words,
  // without the fixed -s and shell in front.
  for (const auto& row : table) {
    std::vector<std::string> args{"-s", phoneAddress, "shell"};
    // A row's words are passed as separate arguments, which the fake joins with single spaces
    // before the shell reads the line.
    args.insert(args.end(), row.remote.begin(), row.remote.end());
    auto got = phone.run(args);
    std::string what = ::testing::PrintToString(row.remote);
    EXPECT_EQ(got.out, row.out) << what;
    EXPECT_EQ(got.err, row.err) << what;
    EXPECT_EQ(got.exit, row.exit) << what;
  }
}

// How a secret, a token or a script goes to the phone as one word: in single quotes,
// each ' written as '\''.
std::string shellQuoted(const std::string& text) {
  // Example: it's becomes 'it'\''s'. The text closes the quote, writes an escaped quote, and
  // reopens the quote. An empty text gives '', which is still one empty word.
  std::string quoted = "'";
  for (char ch : text) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return quoted + "'";
}

TEST(FakeAdb, ShellQuotedSecretsReachThePhoneWhole) {
  fakeAdbPhone phone;
  phone.endpoint(phoneAddress);
  phone.connectNow(phoneAddress);
  const std::string activity = "app.ombrix.desktopmirror/.FileShareActivity";
  // The words the phone's am got, or null when it did not run.
  auto wordsOf = [&](const std::string& secretWords) {
    // The number of logged phone commands before the run. If it has not grown afterwards, am never
    // ran.
    std::size_t before = phone.commands().size();
    auto got = phone.run({"-s", phoneAddress, "shell",
                          "am start -n " + activity + " --es file_secret " + secretWords + " --ei file_port 4242"});
    auto commands = phone.commands();
    // A null json stands for "did not run", so it can be compared with the expected words like any
    // other result.
    if (commands.size() == before) return json();
    EXPECT_EQ(got.out, "Starting: Intent { cmp=" + activity + " (has extras) }\n") << secretWords;
    EXPECT_EQ(got.exit, 0) << secretWords;
    // Each logged command records the serial it ran on, along with its words.
    EXPECT_EQ(commands.back()["serial"], phoneAddress);
    return commands.back()["words"];
  };
  auto expectedWords = [&](const std::vector<std::string>& secret) {
    // The secret's words go between the fixed words before it and after it, so a secret that
    // splits into two words shows up as two entries.
    json words = {"am", "start", "-n", activity, "--es", "file_secret"};
    for (const auto& word : secret) words.push_back(word);
    for (const char* word : {"--ei", "file_port", "4242"}) words.push_back(word);
    return words;
  };
  // The list covers quotes, expansions, command separators, redirections, globs, a comment sign,
  // backslashes, a newline, a tab, an empty string and non-ASCII text. Each must arrive as exactly
  // one word equal to itself.
  for (const std::string secret : {"Zk3_9-xQ", "a b  c", "it's", "'", "''", "\"quoted\"", "$HOME", "${PATH}",
                                   "$(reboot)", "`reboot`", "a;reboot", "a&&b||c", "a|b", "a>b<c", "*?[a]", "~",
                                   "#no comment", "back\\slash\\", "new\nline", "tab\there", "!bang", "", "Ünï 🔑"}) {
    EXPECT_EQ(wordsOf(shellQuoted(secret)), expectedWords({secret})) << shellQuoted(secret);
  }
  // Quoted some other way, the phone reads them otherwise, and so does the fake.
  EXPECT_EQ(wordsOf("\"pa$word\""), expectedWords({"pa"}));
  // Unquoted, the backslash escapes the '$', so the word arrives as pa$word.
  EXPECT_EQ(wordsOf("pa\\$word"), expectedWords({"pa$word"}));
  // Unquoted, the space splits the value into two words.
  EXPECT_EQ(wordsOf("two words"), expectedWords({"two", "words"}));
  EXPECT_EQ(wordsOf("it's"), json());  // no closing quote: nothing runs

  // The terminal's start: a script with quotes of its own, as one argument of sh -c.
  std::string script = "stty cols 100 rows 30; export TERM='xterm-256color'; echo \"CV_TTY $TERM\"";
  // The script contains single quotes of its own, which shellQuoted turns into '\'' so that sh -c
  // still gets it as one argument. -e none is consumed as a shell option.
  auto started = phone.run({"-s", phoneAddress, "shell", "-e", "none", "sh", "-c", shellQuoted(script)});
  EXPECT_EQ(started.out, "CV_TTY xterm-256color\n");
  EXPECT_EQ(started.exit, 0);
  auto commands = phone.commands();
  // The outer sh -c is logged first, then the commands of its script in order. Counting back four
  // entries lands on sh -c, with stty right after it.
  ASSERT_GE(commands.size(), 4u);
  EXPECT_EQ(commands[commands.size() - 4]["words"], json({"sh", "-c", script}));
  EXPECT_EQ(commands[commands.size() - 3]["words"], json({"stty", "cols", "100", "rows", "30"}));
}

// The phone with the scrcpy server and the icon helper pushed.
class FakeAdbApps : public ::testing::Test {
 protected:
  // The model and Android version feed the app list's device line. save() runs before app() is
  // used, and again after the "launchable" edit, so phone.json holds every change.
  void SetUp() override {
    phone_.endpoint(phoneAddress);
    phone_.connectNow(phoneAddress);
    phone_.phone()["model"] = "Pixel 8";
    phone_.phone()["androidVersion"] = "15";
    phone_.save();
    phone_.app("Chrome", "com.android.chrome");
    // The true flag marks Settings. The list prints it with '*' instead of '-', and pm list
    // packages -3 leaves it out.
    phone_.app("Settings", "com.android.settings", true);
    phone_.app("Aplikasi Dompet Digital Saya Sendiri", "id.example.wallet");
    phone_.app("日本語", "jp.example.app");
    // app() returns the app's entry, so a field can be set on it directly. The save() that follows
    // writes that field to phone.json. A non-launchable app is missing from the list output.
    phone_.app("Hidden service", "com.example.service")["launchable"] = false;
    phone_.save();
    // The jar file is pushed under different remote names. The tests below show that the server
    // and the icon helper answer only once a push to their exact path is recorded.
    jar_ = writeFile(phone_, "server.jar", "PK\x03\x04 stand-in");
  }

  // The whole line is passed as one shell argument, so the fake's shell reading splits it.
  programResult shell(const std::string& line) { return phone_.run({"-s", phoneAddress, "shell", line}); }
  void push(const std::string& remote) {
    // An ASSERT in a void helper returns only from the helper. The failure is recorded, but the
    // calling test goes on.
    ASSERT_EQ(phone_.run({"-s", phoneAddress, "push", jar_.string(), remote}).exit, 0);
  }

  fakeAdbPhone phone_;
  std::filesystem::path jar_;
};

constexpr const char* serverCommand =
    "CLASSPATH=/data/local/tmp/phone-desktop-5.0.1.jar app_process / com.genymobile.scrcpy.Server 5.0.1";

TEST_F(FakeAdbApps, AppListNeedsTheServerPushedAndPrintsScrcpysLayout) {
  // Before any push, the class cannot be found on the phone, so this run exits 1.
  auto before = shell(std::string(serverCommand) + " list_apps=true cleanup=false");
  EXPECT_EQ(before.exit, 1);
  EXPECT_THAT(before.err, HasSubstr("java.lang.ClassNotFoundException: com.genymobile.scrcpy.Server"));

  push("/data/local/tmp/phone-desktop-5.0.1.jar");
  // Padding example, in UTF-16 units: "Chrome" has 6, so 24 spaces reach 30, and one separator
  // makes 25. 日本語 has 3, which gives 27 + 1. The 36-unit wallet name exceeds 30, so its package
  // goes on the next line, after 3 + 30 + 1 spaces.
  auto list = shell(std::string(serverCommand) + " list_apps=true cleanup=false");
  EXPECT_EQ(list.exit, 0);
  // Names are padded to 30 UTF-16 units; a longer name puts the package on its own line.
  EXPECT_EQ(list.out,
            "[server] INFO: Device: [Google] google Pixel 8 (Android 15)\n"
            "[server] INFO: Processing Android apps... (this may take some time)\n"
            "[server] INFO: List of apps:\n"
            " - Chrome" + std::string(24 + 1, ' ') + "com.android.chrome\n" +
            " * Settings" + std::string(22 + 1, ' ') + "com.android.settings\n" +
            " - Aplikasi Dompet Digital Saya Sendiri\n" + std::string(3 + 30 + 1, ' ') + "id.example.wallet\n" +
            " - 日本語" + std::string(27 + 1, ' ') + "jp.example.app\n");

  // A client version other than the pushed 5.0.1 gives an error on stdout and exit 1.
  auto otherVersion = shell(
      "CLASSPATH=/data/local/tmp/phone-desktop-5.0.1.jar app_process / com.genymobile.scrcpy.Server 2.4 "
      "list_apps=true");
  EXPECT_EQ(otherVersion.out, "[server] ERROR: The server version (5.0.1) does not match the client (2.4)\n");
  EXPECT_EQ(otherVersion.exit, 1);
  // A mirroring session is refused with a message and exit 1.
  auto session = shell(std::string(serverCommand) + " scid=0000abcd log_level=info tunnel_forward=true");
  EXPECT_EQ(session.exit, 1);
  EXPECT_THAT(session.out, HasSubstr("not simulated yet"));
}

TEST_F(FakeAdbApps, IconHelperPrintsTabSeparatedLines) {
  // The icon is expected back exactly in base64, so any change to its bytes shows up in the
  // comparison.
  std::string png = fakeAdbPhone::tinyPng();
  std::string encoded = base64Encode(png);
  phone_.icon("com.android.chrome", png);
  phone_.iconError("com.android.settings", "Resources$NotFoundException");
  phone_.app("Aplikasi Dompet Digital Saya Sendiri", "id.example.wallet")["apkPaths"] = {
      "/data/app/~~Zx1==/id.example.wallet-Q9==/base.apk", "/data/app/~~Zx1==/id.example.wallet-Q9==/split_en.apk"};
  // The wallet has both an error and an APK icon. Asked by name it reports the error; asked with
  // --apk, the APK icon is used.
  phone_.app("Aplikasi Dompet Digital Saya Sendiri", "id.example.wallet")["iconError"] = "adaptive icon";
  phone_.app("Aplikasi Dompet Digital Saya Sendiri", "id.example.wallet")["apkIcon"] = encoded;
  // A context error is printed first on every helper run, ahead of the per-package lines, in both
  // the by-name and the --apk forms.
  phone_.phone()["iconHelper"] = {{"contextError", "no display context"}};
  phone_.save();

  const std::string helper = "CLASSPATH=/data/local/tmp/phone-icons-v4.jar app_process / PhoneIcons";
  // Before the helper jar is pushed, the helper cannot run and exits 1.
  EXPECT_EQ(shell(helper + " com.android.chrome").exit, 1);
  push("/data/local/tmp/phone-icons-v4.jar");
  // Lines follow the order of the arguments. An app with no icon data gets "no icon", and an
  // unknown package gets "package not found". The exit is still 0.
  auto byName = shell(helper + " com.android.chrome com.android.settings id.example.wallet jp.example.app gone.app");
  EXPECT_EQ(byName.exit, 0);
  EXPECT_EQ(byName.out,
            "PHONE_ICON_ERROR\tcontext\tno display context\n"
            "PHONE_ICON\tcom.android.chrome\t" + encoded + "\n"
            "PHONE_ICON_ERROR\tcom.android.settings\tResources$NotFoundException\n"
            "PHONE_ICON_ERROR\tid.example.wallet\tadaptive icon\n"
            "PHONE_ICON_ERROR\tjp.example.app\tno icon\n"
            "PHONE_ICON_ERROR\tgone.app\tpackage not found\n");

  auto paths = shell("pm path id.example.wallet");
  EXPECT_EQ(paths.out,
            "package:/data/app/~~Zx1==/id.example.wallet-Q9==/base.apk\n"
            "package:/data/app/~~Zx1==/id.example.wallet-Q9==/split_en.apk\n");
  EXPECT_EQ(shell("pm path gone.app").exit, 1);
  // Each --apk is followed by one package and then its APK paths. Chrome's path is not among
  // Chrome's apkPaths, so the fake reports that it cannot read that path.
  auto byApk = shell(helper +
                     " --apk id.example.wallet /data/app/~~Zx1==/id.example.wallet-Q9==/base.apk"
                     " /data/app/~~Zx1==/id.example.wallet-Q9==/split_en.apk"
                     " --apk com.android.chrome /data/app/other/base.apk");
  EXPECT_EQ(byApk.out,
            "PHONE_ICON_ERROR\tcontext\tno display context\n"
            "PHONE_ICON\tid.example.wallet\t" + encoded + "\n"
            "PHONE_ICON_ERROR\tcom.android.chrome\tcannot read /data/app/other/base.apk\n");
}

TEST_F(FakeAdbApps, InstallAndUninstallChangeThePackages) {
  auto apk = writeFile(phone_, "Oxae.apk", "PK\x03\x04 apk");
  // The default outcome of an install. The "installs" entry below overrides it for a file named
  // broken.apk.
  phone_.phone()["install"] = {{"result", "Success"}, {"package", "app.ombrix.desktopmirror"},
                               {"label", "Ombrix"}, {"versionName", "2.1.0"}, {"versionCode", 210}};
  phone_.phone()["installs"]["broken.apk"] = {{"result", "Failure [INSTALL_FAILED_INVALID_APK: no manifest]"}};
  phone_.save();
  // The file's name matches the "installs" key, which is what selects the failure result.
  auto broken = writeFile(phone_, "broken.apk", "PK");
  const std::string s = phoneAddress;

  // pm list first shows nothing, then the package once installed. install-multiple reports a
  // failed file differently from install. A missing file and a non-.apk name still print the
  // Performing line first. uninstall -k exits 1 without removing Chrome; the next uninstall
  // succeeds, and a repeat fails. -3 omits Settings and the removed Chrome, and lists the rest
  // sorted by package.
  expectRuns(phone_, {
                         {{"-s", s, "shell", "pm", "list", "packages", "app.ombrix.desktopmirror"}, "", "", 0},
                         {{"-s", s, "install", "-r", apk.string()}, "Performing Streamed Install\nSuccess\n", "", 0},
                         {{"-s", s, "shell", "pm", "list", "packages", "app.ombrix.desktopmirror"},
                          "package:app.ombrix.desktopmirror\n", "", 0},
                         {{"-s", s, "install", "-r", broken.string()}, "Performing Streamed Install\n",
                          "adb: failed to install " + broken.string() +
                              ": Failure [INSTALL_FAILED_INVALID_APK: no manifest]\n",
                          1},
                         {{"-s", s, "install-multiple", "-r", broken.string(), apk.string()}, "",
                          "adb: failed to finalize session\nFailure [INSTALL_FAILED_INVALID_APK: no manifest]\n", 1},
                         {{"-s", s, "install", "-r", "/nonexistent.apk"}, "Performing Streamed Install\n",
                          "adb: failed to stat /nonexistent.apk: No such file or directory\n", 1},
                         {{"-s", s, "install", "-r", jar_.string()}, "Performing Streamed Install\n",
                          "adb: filename doesn't end .apk or .apex: " + jar_.string() + "\n", 1},
                         {{"-s", s, "uninstall", "-k", "com.android.chrome"},
                          "The -k option uninstalls the application while retaining the data/cache.\n"
                          "At the moment, there is no way to remove the remaining data.\n"
                          "You will have to reinstall the application with the same signature, and fully "
                          "uninstall it.\n"
                          "If you truly wish to continue, execute 'adb shell cmd package uninstall -k'.\n",
                          "", 1},
                         {{"-s", s, "uninstall", "com.android.chrome"}, "Success\n", "", 0},
                         {{"-s", s, "uninstall", "com.android.chrome"}, "Failure [DELETE_FAILED_INTERNAL_ERROR]\n",
                          "", 1},
                         {{"-s", s, "shell", "pm", "list", "packages", "-3"},
                          "package:app.ombrix.desktopmirror\npackage:com.example.service\n"
                          "package:id.example.wallet\npackage:jp.example.app\n",
                          "", 0},
                     });
  auto dump = shell("dumpsys package app.ombrix.desktopmirror");
  EXPECT_THAT(dump.out, HasSubstr("\n    versionName=2.1.0\n"));
  EXPECT_THAT(dump.out, HasSubstr("\n    versionCode=210 "));
  // Three logged installs: the good install, the broken install and install-multiple. The missing
  // file and the jar are rejected before anything is streamed, and are not logged.
  auto installs = phone_.installs();
  ASSERT_EQ(installs.size(), 3u);
  EXPECT_EQ(installs[0]["command"], "install");
  EXPECT_EQ(installs[0]["options"], nlohmann::json::array({"-r"}));
  // The digest is that of the bytes writeFile stored, so the log shows what was actually read from
  // the PC file.
  EXPECT_EQ(installs[0]["files"][0]["sha256"], sha256Hex("PK\x03\x04 apk"));
  EXPECT_EQ(installs[2]["command"], "install-multiple");
  EXPECT_EQ(installs[2]["files"].size(), 2u);
}

TEST(FakeAdb, ForwardPicksAFreePortAndReverseIsKeptPerPhone) {
  fakeAdbPhone phone;
  phone.endpoint(phoneAddress);
  phone.connectNow(phoneAddress);
  const std::string s = phoneAddress;
  // tcp:0 asks for any free port. The chosen port is printed alone on stdout and is reused in the
  // rows below.
  auto forward = phone.run({"-s", s, "forward", "tcp:0", "localabstract:scrcpy_0000abcd"});
  EXPECT_EQ(forward.exit, 0);
  EXPECT_THAT(forward.out, ::testing::MatchesRegex("[1-9][0-9]*\n"));
  int port = std::stoi(forward.out);
  EXPECT_GT(port, 0);
  EXPECT_LT(port, 65536);
  // forward --list needs no -s and names the serial on each line. A second --remove of the same
  // port fails. With --no-rebind, an existing reverse is kept. After the reverse is removed, the
  // list is empty. forward with a single argument is a usage error.
  expectRuns(phone, {
                        {{"forward", "--list"},
                         s + " tcp:" + std::to_string(port) + " localabstract:scrcpy_0000abcd\n", "", 0},
                        {{"-s", s, "forward", "--remove", "tcp:" + std::to_string(port)}, "", "", 0},
                        {{"-s", s, "forward", "--remove", "tcp:" + std::to_string(port)}, "",
                         "adb: error: listener 'tcp:" + std::to_string(port) + "' not found\n", 1},
                        {{"-s", s, "reverse", "tcp:8767", "tcp:41234"}, "", "", 0},
                        {{"-s", s, "reverse", "--list"}, s + " tcp:8767 tcp:41234\n", "", 0},
                        {{"-s", s, "reverse", "--no-rebind", "tcp:8767", "tcp:41235"}, "",
                         "adb: error: cannot rebind existing socket\n", 1},
                        {{"-s", s, "reverse", "--remove", "tcp:8767"}, "", "", 0},
                        {{"-s", s, "reverse", "--list"}, "", "", 0},
                        {{"-s", s, "forward", "tcp:0"}, "", "adb: forward takes two arguments\n", 1},
                    });
}

// As with the real adb server: the PC port accepts as soon as forward has printed it,
// closes each connection at once while nothing listens on the phone (what the session's
// retry and dummy byte are for), and relays once something does.
TEST(FakeAdb, ForwardListensAtOnceAndRelaysOnceThePhoneListens) {
  fakeAdbPhone phone;
  phone.endpoint(phoneAddress);
  phone.connectNow(phoneAddress);
  const std::string s = phoneAddress;
  const std::string remote = "localabstract:scrcpy_0000abcd";
  auto forward = phone.run({"-s", s, "forward", "tcp:0", remote});
  ASSERT_EQ(forward.exit, 0) << forward.err;
  int port = std::stoi(forward.out);

  // Connected before anything listens on the phone: accepted at once, then closed within 5s.
  ownedFd early(connectPort(port));
  ASSERT_GE(early.get(), 0) << "the forwarded port refuses: " << std::strerror(errno);
  EXPECT_TRUE(endsWithin(early.get(), 5s)) << "a connection stays open with nothing listening on the phone";

  // The returned object stands for a listener on the phone at that address; its accept returns the
  // relayed connection or -1.
  auto phoneSide = phone.listen(s, remote);
  ownedFd pc(connectPort(port));
  ASSERT_GE(pc.get(), 0) << std::strerror(errno);
  ownedFd relayed(phoneSide->accept(5s));
  ASSERT_GE(relayed.get(), 0) << "nothing reached the phone side";
  // Starts with a zero byte, so a relay that treated the data as a C string would cut it short.
  std::string fromPhone(std::string(1, '\0') + "Pixel 7");
  EXPECT_EQ(carry(relayed.get(), pc.get(), fromPhone, 5s), fromPhone);
  // 3 << 20 is 3,145,728 bytes, more than the socket buffers hold, so the relay has to wait
  // whenever the reading side lags. It is carried in both directions.
  std::string fromPc(3 << 20, '\0');
  for (std::size_t i = 0; i < fromPc.size(); ++i) fromPc[i] = static_cast<char>(i * 131 + i / 4093);
  EXPECT_EQ(carry(pc.get(), relayed.get(), fromPc, 10s), fromPc);
  EXPECT_EQ(carry(relayed.get(), pc.get(), fromPc, 10s), fromPc);
  // adb has no half-close: an end of stream from either side ends the connection, after
  // what came before it.
  std::string last = "last words";
  // Send, then SHUT_WR: an end from the phone side must reach the PC only after the bytes sent
  // before it.
  ASSERT_EQ(::send(relayed.get(), last.data(), last.size(), MSG_NOSIGNAL), static_cast<ssize_t>(last.size()));
  ::shutdown(relayed.get(), SHUT_WR);
  EXPECT_EQ(receive(pc.get(), last.size(), 5s), last) << "what was sent before the end was lost";
  EXPECT_TRUE(endsWithin(pc.get(), 5s));
  EXPECT_TRUE(endsWithin(relayed.get(), 5s)) << "the phone side stays open after the PC side ended";

  // Removing the forward stops the listener, and a server with nothing left ends with the call.
  pid_t server = phone.forwardServer();
  EXPECT_NE(server, 0);
  auto removed = phone.run({"-s", s, "forward", "--remove", "tcp:" + std::to_string(port)});
  EXPECT_EQ(removed.exit, 0) << removed.err;
  // connectPort keeps errno for this check. Refused means nothing listens on the port any more.
  EXPECT_EQ(connectPort(port), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(phone.forwardServer(), 0);
}

TEST(FakeAdb, ForwardRebindsItsPortAndRefusesOneInUse) {
  fakeAdbPhone phone;
  phone.endpoint(phoneAddress);
  phone.connectNow(phoneAddress);
  const std::string s = phoneAddress;
  auto first = phone.run({"-s", s, "forward", "tcp:0", "localabstract:old"});
  ASSERT_EQ(first.exit, 0) << first.err;
  // Drops the trailing newline: "41234\n" becomes "41234".
  std::string port = first.out.substr(0, first.out.size() - 1);
  // Forwarding to a port already in use by this forward, without --no-rebind, replaces its target.
  // The list then shows only the new target. With --no-rebind it fails and keeps the target.
  expectRuns(phone, {
                        {{"-s", s, "forward", "tcp:" + port, "localabstract:new"}, "", "", 0},
                        {{"-s", s, "forward", "--no-rebind", "tcp:" + port, "localabstract:other"}, "",
                         "adb: error: cannot rebind existing socket\n", 1},
                        {{"forward", "--list"}, s + " tcp:" + port + " localabstract:new\n", "", 0},
                    });
  auto phoneSide = phone.listen(s, "localabstract:new");
  ownedFd pc(connectPort(std::stoi(port)));
  ownedFd relayed(phoneSide->accept(5s));
  EXPECT_GE(relayed.get(), 0) << "the rebound port does not reach its new target";

  // A port another program holds.
  ownedFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  ASSERT_EQ(::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  std::string busy = std::to_string(ntohs(address.sin_port));
  expectRuns(phone, {{{"-s", s, "forward", "tcp:" + busy, "localabstract:x"}, "",
                      "adb: error: cannot bind listener: Address already in use\n", 1}});
}

TEST(FakeAdb, NoForwardServerOutlivesKillServer) {
  fakeAdbPhone phone;
  phone.endpoint(phoneAddress);
  phone.connectNow(phoneAddress);
  const std::string s = phoneAddress;
  // Two forwards, so kill-server must end every listener, not just one.
  int ports[2];
  for (int i = 0; i < 2; ++i) {
    auto forward = phone.run({"-s", s, "forward", "tcp:0", "localabstract:pipe" + std::to_string(i)});
    ASSERT_EQ(forward.exit, 0) << forward.err;
    ports[i] = std::stoi(forward.out);
  }
  // A relayed connection is held open, so the test also checks that kill-server ends connections
  // already running.
  auto phoneSide = phone.listen(s, "localabstract:pipe0");
  ownedFd pc(connectPort(ports[0]));
  ownedFd relayed(phoneSide->accept(5s));
  ASSERT_GE(relayed.get(), 0);
  ASSERT_NE(phone.forwardServer(), 0);

  auto killed = phone.run({"kill-server"});
  EXPECT_EQ(killed.exit, 0) << killed.err;
  EXPECT_EQ(phone.forwardServer(), 0);
  for (int port : ports) EXPECT_EQ(connectPort(port), -1) << port;
  EXPECT_TRUE(endsWithin(pc.get(), 5s)) << "a relayed connection outlived the server";
  // kill-server also forgets the forwards, not only their listeners.
  EXPECT_EQ(phone.run({"forward", "--list"}).out, "");
}

// A test that dies leaves its folder behind and never says kill-server.
TEST(FakeAdb, ForwardServerEndsWithItsTestProcessOrItsFolder) {
  const std::string s = phoneAddress;
  {
    fakeAdbPhone phone;
    phone.endpoint(phoneAddress);
    phone.connectNow(phoneAddress);
    // Stands in for the test process: a cat reading a pipe that this scope holds, killed
    // when told to and with the scope at the latest.
    struct standIn {
      // -1 means there is nothing to kill. The destructor kills the child and reaps it, so an
      // ASSERT that leaves the scope early leaves no stray cat behind.
      pid_t pid = -1;
      ~standIn() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    } test;
    // With O_CLOEXEC, cat inherits only the read end, as its stdin through dup2. This process
    // alone holds the write end, so cat keeps waiting for input until it is killed.
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    ownedFd reading(input[0]), writing(input[1]);
    char catName[] = "cat";
    char* argv[] = {catName, nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_adddup2(&quiet, reading.get(), 0);
    // stdout and stderr go to /dev/null, so cat prints nothing into the test output.
    for (int fd : {1, 2}) posix_spawn_file_actions_addopen(&quiet, fd, "/dev/null", O_WRONLY, 0);
    // posix_spawnp looks cat up in PATH, and the child gets this process's environment.
    int spawned = ::posix_spawnp(&test.pid, "cat", &quiet, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&quiet);
    ASSERT_EQ(spawned, 0);
    pid_t owner = test.pid;
    // Ties the forward server to cat's pid, so the end of cat stands for the end of the test
    // process.
    phone.ownedBy(owner);
    ASSERT_EQ(phone.run({"-s", s, "forward", "tcp:0", "localabstract:x"}).exit, 0);
    pid_t server = phone.forwardServer();
    ASSERT_NE(server, 0);
    ::kill(owner, SIGKILL);
    ::waitpid(owner, nullptr, 0);
    // Reset after the kill and reap, so the destructor does not signal a pid that may since have
    // been reused.
    test.pid = -1;
    // endsInTime is needed here because the server is not a child of this process, so waitpid
    // cannot wait for it.
    EXPECT_TRUE(endsInTime(server, 10s)) << "the forward server outlived the test process that owns it";
    // A server is not started for a test process that has ended.
    auto refused = phone.run({"-s", s, "forward", "tcp:0", "localabstract:x"});
    EXPECT_EQ(refused.exit, 1);
    EXPECT_THAT(refused.err, HasSubstr("forward server ended without answering"));
  }
  // A new phone for the second case: the owner lives on, and only the folder goes away.
  fakeAdbPhone phone;
  phone.endpoint(phoneAddress);
  phone.connectNow(phoneAddress);
  ASSERT_EQ(phone.run({"-s", s, "forward", "tcp:0", "localabstract:x"}).exit, 0);
  pid_t server = phone.forwardServer();
  ASSERT_NE(server, 0);
  // Removes the state folder while the server runs. The server must notice and end within 10s.
  std::filesystem::remove_all(phone.folder());
  EXPECT_TRUE(endsInTime(server, 10s)) << "the forward server outlived its folder";
}

TEST(FakeAdb, FaultsHangFailOrMangleTheAnswer) {
  fakeAdbPhone phone;
  phone.endpoint(phoneAddress);
  phone.connectNow(phoneAddress);
  // Each fault matches a command by its words. The "batteryx" run below shows that whole words
  // count, because "batteryx" begins with "battery" as text. "times 1" applies the mdns fault to
  // one call only. The devices fault names another serial, and the devices row shows it does not
  // apply to this call.
  phone.fault({{"match", "shell dumpsys battery"}, {"hang", true}})
      .fault({{"match", "mdns"}, {"times", 1}, {"reply", {{"stderr", "error: protocol fault\n"}, {"exit", 1}}}})
      .fault({{"match", "shell wm size"}, {"output", "crlf"}})
      .fault({{"match", "shell wm density"}, {"output", "noTrailingNewline"}})
      .fault({{"match", "shell getprop"}, {"output", "garbage"}})
      .fault({{"match", "devices"}, {"serial", "192.168.1.99:5555"}, {"reply", {{"stdout", "never\n"}}}})
      .fault({{"match", "get-state"}, {"delayMs", 300}});
  const std::string s = phoneAddress;

  // The hang fault keeps the fake waiting until the 400ms limit stops it, with nothing on stdout.
  auto hung = phone.run({"-s", s, "shell", "dumpsys", "battery"}, "", 400ms);
  EXPECT_TRUE(hung.timedOut);
  EXPECT_EQ(hung.out, "");
  // "shell dumpsys" alone does not match the longer fault.
  EXPECT_FALSE(phone.run({"-s", s, "shell", "dumpsys", "batteryx"}).timedOut);

  // The first mdns call gets the fault's reply, and the second gets the normal empty list. crlf
  // ends lines with CR LF, and noTrailingNewline drops the final newline.
  expectRuns(phone, {
                        {{"mdns", "services"}, "", "error: protocol fault\n", 1},
                        {{"mdns", "services"}, "List of discovered mdns services\n\n", "", 0},
                        {{"-s", s, "shell", "wm", "size"}, "Physical size: 1080x2400\r\n", "", 0},
                        {{"-s", s, "shell", "wm", "density"}, "Physical density: 420", "", 0},
                        {{"devices"}, "List of devices attached\n192.168.1.65:45173\tdevice\n\n", "", 0},
                    });
  auto garbage = phone.run({"-s", s, "shell", "getprop", "ro.product.model"});
  EXPECT_EQ(garbage.exit, 0);
  // Garbage output: 32 bytes, beginning with a zero byte and containing \xff\xfe, with exit 0.
  EXPECT_EQ(garbage.out.size(), 32u);
  EXPECT_EQ(garbage.out[0], '\0');
  EXPECT_THAT(garbage.out, HasSubstr("\xff\xfe"));

  // The delay fault holds the answer for at least 300ms and leaves the output unchanged.
  auto started = std::chrono::steady_clock::now();
  auto slow = phone.run({"-s", s, "get-state"});
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(slow.out, "device\n");
}

TEST(FakeAdb, ParallelCallsKeepEveryChange) {
  fakeAdbPhone phone;
  // Eight separate endpoints, one for each parallel connect.
  for (int i = 0; i < 8; ++i) phone.endpoint("192.168.1." + std::to_string(100 + i) + ":5555");
  phone.run({"start-server"});
  std::vector<std::unique_ptr<programRun>> runs;
  // All eight runs are created before any is waited on, so their connects can overlap. Every
  // change must still end up in the shared state.
  for (int i = 0; i < 8; ++i) {
    std::string address = "192.168.1." + std::to_string(100 + i) + ":5555";
    runs.push_back(std::make_unique<programRun>(fakeAdbPhone::program(), std::vector<std::string>{"connect", address},
                                                phone.environment(), ""));
  }
  for (auto& run : runs) EXPECT_EQ(run->wait(10s).exit, 0);
  // Eight transports with eight distinct ids: no connect lost its update, and no id was handed out
  // twice.
  auto server = phone.server();
  ASSERT_EQ(server["transports"].size(), 8u);
  std::set<long long> ids;
  for (const auto& entry : server["transports"]) ids.insert(entry["id"].get<long long>());
  EXPECT_EQ(ids.size(), 8u);
  // Nine logged calls: the start-server plus the eight connects.
  EXPECT_EQ(phone.calls().size(), 9u);
}

}  // namespace
}  // namespace oxae
