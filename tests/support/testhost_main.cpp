// oxae-bridge-testhost: the real bridge process with a synthetic screen and a scripted
// person at the PC, for end-to-end tests. Never shipped.
//   OXAE_TEST_APPROVE   "yes" (default) or "no": the answer to every viewer
//   OXAE_TEST_INPUT_LOG a file that receives every injected command as a JSON line, with
//                       "receivedAt" (wall clock, ms) added
//   OXAE_TEST_FRAME_LOG a file that receives one JSON line per captured frame: the synthetic
//                       frame number drawn into its pixels, when the capture started and
//                       when the JPEG was ready (wall clock, ms), and the JPEG's size

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/settings.h"
#include "capture/command_json.h"
#include "host/bridge.h"
#include "host/process.h"
#include "tests/support/synthetic_capture.h"

namespace oxae {
namespace {

// CLOCK_REALTIME in milliseconds, so the browser's clock (performance.timeOrigin + now())
// can be compared with it.
double wallClockMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

// The synthetic screen, with each command (and, when asked, each frame) also written where
// the test or the benchmark can read it.
class loggedCapture final : public captureProvider {
 public:
  loggedCapture(std::string logPath, const std::string& frameLogPath) : logPath_(std::move(logPath)) {
    if (!frameLogPath.empty()) frameLog_.open(frameLogPath, std::ios::app);
  }
  status AudioMode(const std::string& mode) override { return screen_.AudioMode(mode); }
  audioPacket AudioPacket(const std::string& profile) override { return screen_.AudioPacket(profile); }
  focusState Focus() override { return screen_.Focus(); }
  result<std::vector<std::uint8_t>> Frame(const displayOptions& options) override {
    if (!frameLog_.is_open()) return screen_.Frame(options);
    // Frame is called by one frame task at a time, so the count read here is the number
    // the picture about to be made carries.
    const std::uint32_t number = screen_.frames();
    const double capturedAt = wallClockMs();
    auto jpeg = screen_.Frame(options);
    const double encodedAt = wallClockMs();
    orderedJson line{{"frame", number}, {"capturedAt", capturedAt}, {"encodedAt", encodedAt},
                     {"bytes", jpeg ? jpeg->size() : 0}, {"width", options.Width}, {"height", options.Height},
                     {"quality", options.Quality}, {"fps", options.FPS}};
    std::lock_guard lock(mu_);
    frameLog_ << writeJSON(line) << std::endl;
    return jpeg;
  }
  status Input(const command& input) override {
    const double receivedAt = wallClockMs();
    if (!logPath_.empty()) {
      orderedJson line = encodeValue(input);
      line["receivedAt"] = receivedAt;
      std::lock_guard lock(mu_);
      std::ofstream(logPath_, std::ios::app) << writeJSON(line) << "\n";
    }
    return screen_.Input(input);
  }

 private:
  std::string logPath_;
  std::ofstream frameLog_;
  std::mutex mu_;
  syntheticCapture screen_;
};

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace
}  // namespace oxae

int main(int argc, char** argv) {
  using namespace oxae;
  if (auto loaded = loadSettings(); !loaded) {
    std::fprintf(stderr, "oxae-bridge-testhost: %s\n", loaded.error().text.c_str());
    return 2;
  }
  const bool approve = variable("OXAE_TEST_APPROVE") != "no";
  const std::string inputLog = variable("OXAE_TEST_INPUT_LOG");
  const std::string frameLog = variable("OXAE_TEST_FRAME_LOG");
  return platformMain(std::vector<std::string>(argv + 1, argv + argc), [&](bridge& owner) {
    owner.windows = true;
    owner.provider = [inputLog, frameLog] { return std::make_shared<loggedCapture>(inputLog, frameLog); };
    owner.approve = [approve](const contextPtr& ctx, const std::string& label) {
      logLine("test host: viewer \"" + label + "\" " + (approve ? "approved" : "denied"));
      return approve && !ctx->done();
    };
  });
}
