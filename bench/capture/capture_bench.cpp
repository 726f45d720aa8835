// The X11 frame pipeline (grab, box scaling, JPEG) against bare libjpeg-turbo encoding
// of the same output pixels, on a private 1920 × 1080 Xvfb; and the audio conversion.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "capture/audio.h"
#include "capture/native_capture.h"
#include "tests/support/synthetic_capture.h"
#include "tests/support/xvfb_server.h"

namespace oxae {
namespace {

constexpr int screenWidth = 1920, screenHeight = 1080, quality = 70;

// The benchmark's own screen; it lives as long as the program.
std::unique_ptr<xvfbServer> server;

bool startServer() {
  server = std::make_unique<xvfbServer>(1920, 1080);
  if (server->display().empty()) return false;
  setenv("DISPLAY", server->display().c_str(), 1);
  return true;
}

// Something photographic-ish on the root window, so the encoder has real work.
void paintScreen() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  int screen = DefaultScreen(display);
  auto pixels = syntheticCapture::picture(7, screenWidth, screenHeight);
  for (std::size_t i = 0; i < pixels.size(); i += 4) pixels[i + 1] ^= static_cast<std::uint8_t>((i * 2654435761u) >> 27);
  XImage* image = XCreateImage(display, DefaultVisual(display, screen), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(pixels.data()), screenWidth, screenHeight, 32, 0);
  GC gc = XCreateGC(display, RootWindow(display, screen), 0, nullptr);
  XPutImage(display, RootWindow(display, screen), gc, image, 0, 0, 0, 0, screenWidth, screenHeight);
  XSync(display, False);
  image->data = nullptr;
  XDestroyImage(image);
  XFreeGC(display, gc);
  XCloseDisplay(display);
}

void framePipeline(benchmark::State& state) {
  displayOptions box{static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), quality, 15};
  auto capture = newNativeCapture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto jpeg = capture->Frame(box);
    if (!jpeg) {
      state.SkipWithError(jpeg.error().text.c_str());
      return;
    }
    bytes = jpeg->size();
  }
  state.counters["MP/s"] = benchmark::Counter(double(box.Width) * box.Height / 1e6 * state.iterations(),
                                              benchmark::Counter::kIsRate);
  state.counters["jpegKB"] = double(bytes) / 1024;
}

// The same output pixels (grabbed and scaled once), encoded by TurboJPEG alone.
void bareEncode(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  Display* display = XOpenDisplay(nullptr);
  XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, screenWidth, screenHeight, AllPlanes, ZPixmap);
  std::vector<std::uint8_t> scaled(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      std::memcpy(&scaled[(static_cast<std::size_t>(y) * width + x) * 4],
                  image->data + static_cast<std::size_t>(y * screenHeight / height) * image->bytes_per_line +
                      static_cast<std::size_t>(x * screenWidth / width) * 4,
                  4);
  XDestroyImage(image);
  XCloseDisplay(display);

  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  for (auto _ : state) {
    tjCompress2(handle, scaled.data(), width, width * 4, height, TJPF_BGRX, &out, &size, TJSAMP_420, quality,
                TJFLAG_FASTDCT);
    benchmark::DoNotOptimize(out);
  }
  tjFree(out);
  tjDestroy(handle);
  state.counters["MP/s"] = benchmark::Counter(double(width) * height / 1e6 * state.iterations(),
                                              benchmark::Counter::kIsRate);
}

BENCHMARK(framePipeline)->Args({1600, 900})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bareEncode)->Args({1600, 900})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();

void pcm16Float(benchmark::State& state) {
  const std::size_t frames = 480;
  const int channels = static_cast<int>(state.range(0));
  std::vector<std::uint8_t> samples(frames * channels * 4);
  for (std::size_t i = 0; i < samples.size(); i += 4) {
    float v = static_cast<float>((i % 2000) / 1000.0 - 1.0);
    std::memcpy(&samples[i], &v, 4);
  }
  for (auto _ : state) benchmark::DoNotOptimize(pcm16(samples, frames, channels, 32, true, false));
  state.counters["frames/s"] = benchmark::Counter(double(frames) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(pcm16Float)->Arg(2)->Arg(6);

void audioProfileReduce(benchmark::State& state) {
  // 200 ms of 48 kHz stereo: the most the queue hands over at once.
  std::vector<std::uint8_t> packet = {'C', 'V', 'A', '1', 0x80, 0xBB, 0, 0, 2, 0, 16, 0};
  for (std::uint64_t chunk = 0; chunk < 20; ++chunk) {
    auto tone = syntheticTone(chunk);
    packet.insert(packet.end(), tone.begin(), tone.end());
  }
  const char* profile = state.range(0) == 0 ? "light" : "balanced";
  for (auto _ : state) benchmark::DoNotOptimize(audioProfile(packet, profile));
  state.counters["frames/s"] = benchmark::Counter(9600.0 * state.iterations(), benchmark::Counter::kIsRate);
  state.SetLabel(profile);
}
BENCHMARK(audioProfileReduce)->Arg(0)->Arg(1);

}  // namespace
}  // namespace oxae

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!oxae::startServer()) {
    std::fprintf(stderr, "bench_capture: Xvfb did not start\n");
    return 1;
  }
  oxae::paintScreen();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  oxae::server.reset();
  return 0;
}
