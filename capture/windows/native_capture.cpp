/*
 * Provides the Windows captureProvider. Frames, focus and input go straight to the Windows
 * functions, while audio passes through an audioBroker that runs captureAudio. Each provider made
 * by newNativeCapture has its own broker, so audio state is never shared between providers.
 */
#include "capture/native_capture.h"

#include "capture/audio.h"
#include "capture/audio_broker.h"
#include "capture/focus.h"
#include "capture/windows/windows_capture.h"

namespace oxae {
namespace {

// Frames, input and focus keep no state of their own; only the session's audio does.
class nativeCapture final : public captureProvider {
 public:
  status AudioMode(const std::string& mode) override { return audio_.set(mode); }

  audioPacket AudioPacket(const std::string& profile) override {
    // The broker's bytes are converted by audioProfile for the caller's profile, and the packet's
    // other fields pass through unchanged.
    audioPacket drained = audio_.packet();
    drained.bytes = audioProfile(drained.bytes, profile);
    return drained;
  }

  focusState Focus() override { return focusInfo(); }

  result<std::vector<std::uint8_t>> Frame(const displayOptions& options) override {
    return captureFrameSettings(options);
  }

  status Input(const command& input) override { return applyInput(input); }

 private:
  audioBroker audio_{captureAudio};
};

}  // namespace

std::shared_ptr<captureProvider> newNativeCapture() { return std::make_shared<nativeCapture>(); }

}  // namespace oxae
