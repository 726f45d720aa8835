// Playback capture against a real, private PulseAudio server per test: its own runtime
// folder, home and socket, null sinks to play into and module-sine as the PC's sound.

#include "capture/linux/pulse_capture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/child_process.h"
#include "capture/audio.h"
#include "tests/support/helper_process.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/xvfb_server.h"

namespace oxae {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Generous: a loaded machine still answers within these.
constexpr auto serverStartLimit = 20s;
constexpr auto soundLimit = 15s;

// A short setup limit so a stalled server fails the start quickly; no stall is reported
// while an idle sink takes its time (up to two seconds) to start delivering.
const pulseTimings quick{1s, 10s};
// Stalls reported soon, still well past an idle sink's start.
const pulseTimings stallWatch{1s, 4s};

constexpr const char* noServer = "Windows audio device unavailable";
constexpr const char* noDevice = "No default Windows playback device";
constexpr const char* deviceGone = "Windows playback device changed; select Mobile again";
constexpr const char* captureFailed = "Windows audio capture failed";

// A private server on <root>/native with the null sink "spk" (48 kHz stereo) as its only
// sink, hence the default. Clients find it through the environment the fixture sets.
class soundServer {
 public:
  explicit soundServer(fs::path root) : root_(std::move(root)) {}
  ~soundServer() { stop(); }

  bool start() {
    process_ = helperProcess::start({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=60", "--realtime=no",
                                    "--high-priority=no", "--log-target=file:" + (root_ / "server.log").string(), "-L",
                                    "module-native-protocol-unix auth-anonymous=1 socket=" + socket(), "-L",
                                    "module-null-sink sink_name=spk rate=48000 channels=2"},
                                    {.quiet = true});
    if (!process_) return false;
    const auto until = std::chrono::steady_clock::now() + serverStartLimit;
    while (std::chrono::steady_clock::now() < until) {
      if (pactl({"info"})) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void stop() { process_.reset(); }
  void pause() { process_->signal(SIGSTOP); }
  void resume() { process_->signal(SIGCONT); }

  // pactl's standard output, or none when it failed.
  std::optional<std::string> pactl(std::vector<std::string> args) {
    args.insert(args.begin(), "pactl");
    auto run = runCaptured(args, "", 10s);
    if (!run || run->exitCode != 0) return std::nullopt;
    return run->out;
  }
  // The only sound: a 440 Hz tone (module-sine: a mono sine of amplitude 0.5) playing
  // into the sink, which becomes the default. A tone follows the default sink when that
  // changes, and moves to it when its own sink goes, so any earlier one ends first.
  bool playTone(const std::string& sink) {
    (void)pactl({"unload-module", "module-sine"});
    return pactl({"set-default-sink", sink}) &&
           pactl({"load-module", "module-sine", "sink=" + sink, "frequency=440"}).has_value();
  }
  // Loads a further null sink; the module's index, for unloading it.
  std::string addSink(const std::string& name, int rate, int channels) {
    auto index = pactl({"load-module", "module-null-sink", "sink_name=" + name, "rate=" + std::to_string(rate),
                        "channels=" + std::to_string(channels)});
    if (!index) return "";
    index->erase(index->find_last_not_of("\n") + 1);
    return *index;
  }
  std::string socket() const { return (root_ / "native").string(); }

 private:
  fs::path root_;
  std::unique_ptr<helperProcess> process_;
};

class PulseCapture : public testing::Test {
 protected:
  void SetUp() override {
    if (!onPath("pulseaudio") || !onPath("pactl")) GTEST_SKIP() << "pulseaudio and pactl are not installed";
    std::string pattern = (fs::temp_directory_path() / "oxae-pulse-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directory(root_ / "home");
    fs::create_directory(root_ / "runtime");
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
    // Clients write a cookie under HOME, the server its pid file under XDG_RUNTIME_DIR.
    env_.set("HOME", (root_ / "home").string());
    env_.set("XDG_RUNTIME_DIR", (root_ / "runtime").string());
    env_.set("PULSE_SERVER", "unix:" + (root_ / "native").string());
    server_.emplace(root_);
    ASSERT_TRUE(server_->start()) << "the private PulseAudio server did not answer; see " << root_ / "server.log";
  }
  void TearDown() override {
    server_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  fs::path root_;
  scopedEnvironment env_;
  std::optional<soundServer> server_;
};

struct heard {
  int rate = 0;
  int channels = 0;
  bool steadyHeader = true;
  std::vector<std::int16_t> samples;  // interleaved
};

int read16(const std::uint8_t* at) { return static_cast<std::int16_t>(at[0] | at[1] << 8); }

// Drains the broker the way the provider does (each packet reduced for the profile)
// until `frames` frames have arrived or the wait runs out.
heard listen(audioBroker& broker, const std::string& profile, std::size_t frames) {
  heard out;
  const auto until = std::chrono::steady_clock::now() + soundLimit;
  while (std::chrono::steady_clock::now() < until) {
    std::vector<std::uint8_t> packet = audioProfile(broker.packet().bytes, profile);
    if (packet.size() > audioHeaderSize) {
      const int rate = static_cast<int>(packet[4] | packet[5] << 8 | packet[6] << 16 | packet[7] << 24);
      const int channels = packet[8] | packet[9] << 8;
      if (out.rate != 0 && (rate != out.rate || channels != out.channels)) out.steadyHeader = false;
      out.rate = rate;
      out.channels = channels;
      for (std::size_t at = audioHeaderSize; at + 1 < packet.size(); at += 2)
        out.samples.push_back(read16(&packet[at]));
      if (out.samples.size() >= frames * static_cast<std::size_t>(channels)) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  return out;
}

struct tone {
  double frequency = 0;
  double rms = 0;
};

// Frequency from the rising zero crossings and level of one channel, over the last
// `frames` frames (the start may hold silence from before the tone reached us).
tone measure(const heard& sound, int channel, std::size_t frames) {
  std::vector<double> x;
  const std::size_t total = sound.samples.size() / static_cast<std::size_t>(sound.channels);
  for (std::size_t i = total > frames ? total - frames : 0; i < total; ++i)
    x.push_back(sound.samples[i * static_cast<std::size_t>(sound.channels) + static_cast<std::size_t>(channel)]);
  tone out;
  double sum = 0;
  for (double v : x) sum += v * v;
  out.rms = x.empty() ? 0 : std::sqrt(sum / static_cast<double>(x.size()));
  std::optional<double> first, last;
  int crossings = 0;
  for (std::size_t i = 1; i < x.size(); ++i) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      // Where the line between the two samples meets zero.
      const double at = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
      if (!first) first = at;
      last = at;
      ++crossings;
    }
  }
  if (crossings >= 2) out.frequency = (crossings - 1) * sound.rate / (*last - *first);
  return out;
}

// Waits until the broker reports an issue.
std::string issueOf(audioBroker& broker) {
  const auto until = std::chrono::steady_clock::now() + soundLimit;
  while (std::chrono::steady_clock::now() < until) {
    if (auto issue = broker.packet().issue; !issue.empty()) return issue;
    std::this_thread::sleep_for(20ms);
  }
  return "";
}

// The sine's amplitude is 0.5 of full scale; the monitor and every profile keep it.
constexpr double toneRMS = 16384 / 1.4142135623730951;

void expectTone(const heard& sound, int channel) {
  const std::size_t frames = static_cast<std::size_t>(sound.rate) * 3 / 10;  // 0.3 s
  tone got = measure(sound, channel, frames);
  EXPECT_NEAR(got.frequency, 440, 4) << "channel " << channel;
  EXPECT_NEAR(got.rms, toneRMS, toneRMS * 0.1) << "channel " << channel;
}

struct profileCase {
  const char* profile;
  int sinkRate;
  int sinkChannels;
  int rate;  // expected in the packets
  int channels;
};

TEST_F(PulseCapture, HearsTheDefaultSinkInEveryProfile) {
  const profileCase cases[] = {
      {"full", 48000, 2, 48000, 2},
      {"balanced", 48000, 2, 24000, 1},
      {"light", 48000, 2, 16000, 1},
      // The sink's own rate and channels; more than two are mixed down by the server.
      {"full", 44100, 1, 44100, 1},
      {"full", 48000, 6, 48000, 2},
      {"balanced", 44100, 1, 24000, 1},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " from " + std::to_string(c.sinkRate) + " Hz x" +
                 std::to_string(c.sinkChannels));
    const std::string sink = "case" + std::to_string(number++);
    ASSERT_FALSE(server_->addSink(sink, c.sinkRate, c.sinkChannels).empty());
    ASSERT_TRUE(server_->playTone(sink));

    audioBroker broker(pulseCapture(quick));
    ASSERT_TRUE(broker.set("mobile"));
    heard sound = listen(broker, c.profile, static_cast<std::size_t>(c.rate) / 2);
    ASSERT_TRUE(broker.set("desktop"));

    EXPECT_EQ(sound.rate, c.rate);
    EXPECT_EQ(sound.channels, c.channels);
    EXPECT_TRUE(sound.steadyHeader);
    ASSERT_GE(sound.samples.size(), static_cast<std::size_t>(c.rate / 2 * c.channels)) << "too little sound arrived";
    for (int channel = 0; channel < c.channels; ++channel) expectTone(sound, channel);
  }
}

TEST_F(PulseCapture, SilenceStillFlows) {
  audioBroker broker(pulseCapture(stallWatch));
  ASSERT_TRUE(broker.set("mobile"));
  heard sound = listen(broker, "full", 24000);
  ASSERT_GE(sound.samples.size(), 48000u);
  for (auto sample : sound.samples) ASSERT_EQ(sample, 0);
  // Longer than the stall limit without a tone: a playing sink is no stalled server.
  std::this_thread::sleep_for(stallWatch.stallLimit + 1s);
  EXPECT_EQ(broker.packet().issue, "");
}

TEST_F(PulseCapture, StartFailsWithoutServerOrSink) {
  {
    // Nothing listens on the address.
    scopedEnvironment nowhere;
    nowhere.set("PULSE_SERVER", "unix:" + (root_ / "absent").string());
    audioBroker broker(pulseCapture(quick));
    auto refused = broker.set("mobile");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, noServer);
    EXPECT_EQ(broker.packet().issue, noServer);
  }
  {
    // A server that accepts the connection but never answers: the start gives up at
    // its own limit instead of waiting forever.
    server_->pause();
    audioBroker broker(pulseCapture(quick));
    auto refused = broker.set("mobile");
    server_->resume();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, noServer);
  }
  {
    // A server with no sink at all has no default one.
    ASSERT_TRUE(server_->pactl({"unload-module", "module-null-sink"}));
    audioBroker broker(pulseCapture(quick));
    auto refused = broker.set("mobile");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, noDevice);

    // Once a sink is there again, the next start works.
    ASSERT_FALSE(server_->addSink("spk", 48000, 2).empty());
    ASSERT_TRUE(server_->playTone("spk"));
    ASSERT_TRUE(broker.set("mobile"));
    heard sound = listen(broker, "full", 24000);
    ASSERT_EQ(sound.rate, 48000);
    expectTone(sound, 0);
  }
}

enum class loss { serverEnds, sinkRemoved, defaultChanged, serverStalls };

struct lossCase {
  const char* name;
  loss what;
  const char* issue;
};

// While capturing, the device goes away in one of several ways: the capture ends with
// its issue, and a later "mobile" hears the PC again.
TEST_F(PulseCapture, LosingTheDeviceEndsCaptureAndALaterStartRecovers) {
  const lossCase cases[] = {
      {"server ends", loss::serverEnds, deviceGone},
      {"sink removed", loss::sinkRemoved, deviceGone},
      {"default sink changed", loss::defaultChanged, deviceGone},
      {"server stalls", loss::serverStalls, captureFailed},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sink = "lose" + std::to_string(number++);
    const std::string module = server_->addSink(sink, 48000, 2);
    ASSERT_FALSE(module.empty());
    ASSERT_TRUE(server_->playTone(sink));

    audioBroker broker(pulseCapture(c.what == loss::serverStalls ? stallWatch : quick));
    ASSERT_TRUE(broker.set("mobile"));
    ASSERT_GT(listen(broker, "full", 4800).samples.size(), 0u);

    switch (c.what) {
      case loss::serverEnds:
        server_->stop();
        break;
      case loss::sinkRemoved:
        ASSERT_TRUE(server_->pactl({"unload-module", module}));
        break;
      case loss::defaultChanged:
        ASSERT_TRUE(server_->pactl({"set-default-sink", "spk"}));
        break;
      case loss::serverStalls:
        server_->pause();
        break;
    }
    EXPECT_EQ(issueOf(broker), c.issue);
    // No new chunks after the end: what was queued drains once, then nothing comes.
    (void)broker.packet();
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(broker.packet().bytes.empty());

    switch (c.what) {
      case loss::serverEnds: {
        auto refused = broker.set("mobile");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text, noServer);
        ASSERT_TRUE(server_->start());
        break;
      }
      case loss::serverStalls:
        server_->resume();
        break;
      default:
        break;
    }
    // The PC now plays on the remaining sink.
    ASSERT_TRUE(server_->playTone("spk"));
    ASSERT_TRUE(broker.set("mobile"));
    EXPECT_EQ(broker.packet().issue, "");
    heard sound = listen(broker, "full", 24000);
    ASSERT_EQ(sound.channels, 2);
    expectTone(sound, 0);
    expectTone(sound, 1);
    ASSERT_TRUE(broker.set("desktop"));
  }
}

TEST_F(PulseCapture, StopsPromptlyWhileTheServerStalls) {
  audioBroker broker(pulseCapture(pulseTimings{1s, 60s}));
  ASSERT_TRUE(broker.set("mobile"));
  server_->pause();
  // Nothing arrives and the stall limit is far away, yet the capture ends on request.
  EXPECT_TRUE(broker.set("desktop"));
  server_->resume();
}

}  // namespace
}  // namespace oxae
