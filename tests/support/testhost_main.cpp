// oxae-bridge-testhost: the real bridge process with a synthetic screen and a scripted
// person at the PC, for end-to-end tests. Never shipped.
//   OXAE_TEST_APPROVE   "yes" (default) or "no": the answer to every viewer
//   OXAE_TEST_INPUT_LOG a file that receives every injected command as a JSON line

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

// The synthetic screen, with each command also written where the test can read it.
class loggedCapture final : public captureProvider {
 public:
  explicit loggedCapture(std::string logPath) : logPath_(std::move(logPath)) {}
  status AudioMode(const std::string& mode) override { return screen_.AudioMode(mode); }
  audioPacket AudioPacket(const std::string& profile) override { return screen_.AudioPacket(profile); }
  focusState Focus() override { return screen_.Focus(); }
  result<std::vector<std::uint8_t>> Frame(const displayOptions& options) override { return screen_.Frame(options); }
  status Input(const command& input) override {
    if (!logPath_.empty()) {
      std::lock_guard lock(mu_);
      std::ofstream(logPath_, std::ios::app) << encodeJSON(input) << "\n";
    }
    return screen_.Input(input);
  }

 private:
  std::string logPath_;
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
  return platformMain(std::vector<std::string>(argv + 1, argv + argc), [&](bridge& owner) {
    owner.windows = true;
    owner.provider = [inputLog] { return std::make_shared<loggedCapture>(inputLog); };
    owner.approve = [approve](const contextPtr& ctx, const std::string& label) {
      logLine("test host: viewer \"" + label + "\" " + (approve ? "approved" : "denied"));
      return approve && !ctx->done();
    };
  });
}
