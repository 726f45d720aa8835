/*
 * Implements a test capture provider: frames are JPEGs of a generated BGRX picture that carries
 * its own frame number, audio is an audioBroker fed a continuous tone, and inputs are recorded.
 * One mutex guards the frame counter and the scripted state (recorded inputs and audio modes,
 * injected errors, focus), which tests set and read from other threads. picture and frameNumber
 * are inverse halves: picture draws the number as 32 black or white cells across a top band, and
 * frameNumber samples the cell centres of a decoded RGB image to read it back.
 */
#include "tests/support/synthetic_capture.h"

#include <chrono>
#include <cmath>
#include <memory>

#include "capture/audio.h"
#include "capture/fit.h"
#include "capture/jpeg.h"

namespace oxae {
namespace {

using namespace std::chrono_literals;

}  // namespace

// The sample index is chunk*480+i, so the phase continues across chunks; e.g. chunk 1, i 0 gives t
// = 0.01 s and sin(0.8π) ≈ 0.588, times 8000 gives 4702. Each sample is written little-endian
// twice, once per channel.
std::vector<std::uint8_t> syntheticTone(std::uint64_t chunk) {
  constexpr int frames = 480;
  // 480 frames × 2 channels × 2 bytes = 1920 bytes.
  std::vector<std::uint8_t> pcm(frames * 4);
  for (int i = 0; i < frames; ++i) {
    double t = static_cast<double>(chunk * frames + static_cast<std::uint64_t>(i)) / 48000.0;
    auto value = static_cast<std::int16_t>(std::lround(std::sin(2 * M_PI * 440 * t) * 8000));
    for (int channel = 0; channel < 2; ++channel) {
      pcm[static_cast<std::size_t>(i * 4 + channel * 2)] = static_cast<std::uint8_t>(value);
      pcm[static_cast<std::size_t>(i * 4 + channel * 2 + 1)] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8);
    }
  }
  return pcm;
}

syntheticCapture::syntheticCapture(int screenWidth, int screenHeight)
    : screenWidth_(screenWidth),
      screenHeight_(screenHeight),
      audio_([this](const contextPtr& ctx, const chunkSink& sink, readiness& ready) -> status {
        std::optional<std::string> refused;
        {
          std::lock_guard lock(mu_);
          // exchange clears the scripted error, so only this one start of the source fails.
          refused = std::exchange(audioError_, std::nullopt);
        }
        if (refused) return fail(*refused);
        ready.deliver({});
        // One chunk every 10 ms until the context is done; the rising chunk index keeps the tone
        // continuous.
        for (std::uint64_t chunk = 0; !ctx->done(); ++chunk) {
          sink(48000, 2, syntheticTone(chunk));
          ctx->waitFor(10ms);
        }
        return {};
      }) {}

status syntheticCapture::AudioMode(const std::string& mode) {
  {
    std::lock_guard lock(mu_);
    // The mode is recorded before set runs, so tests see it even when set fails.
    modes_.push_back(mode);
  }
  return audio_.set(mode);
}

audioPacket syntheticCapture::AudioPacket(const std::string& profile) {
  audioPacket drained = audio_.packet();
  drained.bytes = audioProfile(drained.bytes, profile);
  return drained;
}

focusState syntheticCapture::Focus() {
  std::lock_guard lock(mu_);
  return focus_;
}

std::vector<std::uint8_t> syntheticCapture::picture(std::uint32_t n, int width, int height) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  // E.g. width 1920 gives 60-pixel cells; at least 1 for tiny frames.
  const int cell = std::max(1, width / frameCells);
  // A red square that moves width/64 pixels a frame.
  const int square = std::max(4, height / 4);
  // E.g. n 10 at 1920×1080: square 270, step 30, so squareX = 300 % 1650 = 300; the modulo keeps
  // the square inside the frame.
  const int squareX = static_cast<int>((static_cast<std::uint64_t>(n) * std::max(1, width / 64)) % static_cast<std::uint64_t>(std::max(1, width - square)));
  const int squareY = height / 2 - square / 2;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
      std::uint8_t blue = 0, green = 0, red = 0;
      if (y < cell) {
        // Cells carry bits 31 down to 0 from left to right; pixels past the 32nd cell fall into
        // the last cell, bit 0.
        int bit = frameCells - 1 - std::min(frameCells - 1, x / cell);
        std::uint8_t v = (n >> bit) & 1 ? 255 : 0;
        blue = green = red = v;
      } else if (x >= squareX && x < squareX + square && y >= squareY && y < squareY + square) {
        red = 230, green = 40, blue = 40;
      } else {
        // A calm gradient background that changes slowly with the frame number.
        blue = static_cast<std::uint8_t>(64 + (x * 128) / width);
        green = static_cast<std::uint8_t>(48 + (y * 96) / height);
        // Only six bits of n*3 reach red: n 30 gives 90 & 63 = 26.
        red = static_cast<std::uint8_t>((n * 3) & 0x3F);
      }
      // The fourth byte is the unused X of BGRX.
      p[0] = blue, p[1] = green, p[2] = red, p[3] = 0;
    }
  }
  return pixels;
}

// Expects 3 bytes per pixel. It samples each cell's centre at half a cell's height, clamped for
// short frames, and takes an average above 127 as a 1, so JPEG noise rarely flips a bit.
std::uint32_t syntheticCapture::frameNumber(const std::vector<std::uint8_t>& rgb, int width, int height) {
  const int cell = std::max(1, width / frameCells);
  const int y = std::min(height - 1, cell / 2);
  std::uint32_t n = 0;
  for (int i = 0; i < frameCells; ++i) {
    int x = i * cell + cell / 2;
    const std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    n = n << 1 | ((p[0] + p[1] + p[2]) / 3 > 127 ? 1u : 0u);
  }
  return n;
}

result<std::vector<std::uint8_t>> syntheticCapture::Frame(const displayOptions& options) {
  auto fitted = fitFrame(screenWidth_, screenHeight_, options);
  // A fitting failure returns before numbering, so it uses up no frame number.
  if (!fitted) return std::unexpected(fitted.error());
  std::uint32_t n;
  {
    std::lock_guard lock(mu_);
    // The post-increment under the lock gives each fitted frame a distinct number: 0, 1, 2 and so
    // on.
    n = frames_++;
  }
  auto pixels = picture(n, fitted->width, fitted->height);
  // Stride is width*4 because picture makes 4-byte BGRX pixels.
  return encodeJPEG(pixels.data(), fitted->width, fitted->height, fitted->width * 4, options.Quality);
}

status syntheticCapture::Input(const command& input) {
  std::lock_guard lock(mu_);
  // Recorded even when a scripted failure is returned, so tests see every attempt.
  inputs_.push_back(input);
  if (inputError_) return fail(*inputError_);
  return {};
}

std::vector<command> syntheticCapture::inputs() {
  std::lock_guard lock(mu_);
  return inputs_;
}

void syntheticCapture::failInput(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  inputError_ = std::move(text);
}

void syntheticCapture::setFocus(focusState state) {
  std::lock_guard lock(mu_);
  focus_ = state;
}

void syntheticCapture::failAudio(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  audioError_ = std::move(text);
}

std::vector<std::string> syntheticCapture::audioModes() {
  std::lock_guard lock(mu_);
  return modes_;
}

std::uint32_t syntheticCapture::frames() {
  std::lock_guard lock(mu_);
  return frames_;
}

}  // namespace oxae
