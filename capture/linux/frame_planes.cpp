#include "capture/linux/frame_planes.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/cpu_id.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "base/thread_safety.h"

namespace oxae {
namespace {

// Screen pixels a quad may read past the last one: its eight-pixel load.
constexpr int rowSlack = 8;

}  // namespace

bool bilinearScaler::suits(int width, int height, frameSize fitted) {
  return fitted.width > 0 && fitted.height > 0 && fitted.width <= width && fitted.height <= height &&
         (fitted.width != width || fitted.height != height) && fitted.width * 2 > width && fitted.height * 2 > height;
}

bilinearScaler::bilinearScaler(int width, int height, frameSize fitted)
    : width_(width), height_(height), fitted_(fitted) {
  // Pixel centres line up: the first output pixel's centre sits half a step in.
  const std::int64_t xStep = (static_cast<std::int64_t>(width) << 16) / fitted.width;
  const std::int64_t xStart = xStep / 2 - 32768;
  yStep_ = (static_cast<std::int64_t>(height) << 16) / fitted.height;
  yStart_ = yStep_ / 2 - 32768;
  quads_.resize(static_cast<std::size_t>(fitted.width + 3) / 4);
  for (std::size_t q = 0; q < quads_.size(); ++q) {
    int left[4], fraction[4];
    for (int i = 0; i < 4; ++i) {
      const std::int64_t column = std::min<std::int64_t>(static_cast<std::int64_t>(q) * 4 + i, fitted.width - 1);
      const std::int64_t x = std::max<std::int64_t>(0, xStart + column * xStep);
      left[i] = static_cast<int>(x >> 16);
      fraction[i] = static_cast<int>((x >> 9) & 127);
      if (left[i] >= width - 1) left[i] = width - 1, fraction[i] = 0;
    }
    quad& out = quads_[q];
    out.base = left[0];
    for (int i = 0; i < 4; ++i) {
      // The weights are signed bytes to the blend, so one pixel's full 128 is split
      // into two halves of the same pixel.
      const bool exact = fraction[i] == 0;
      out.lanes[2 * i] = left[i] - left[0];
      out.lanes[2 * i + 1] = left[i] - left[0] + (exact ? 0 : 1);
      const auto near = static_cast<std::uint8_t>(exact ? 64 : 128 - fraction[i]);
      const auto far = static_cast<std::uint8_t>(exact ? 64 : fraction[i]);
      for (int channel = 0; channel < 4; ++channel) {
        out.weights[i * 8 + channel * 2] = near;
        out.weights[i * 8 + channel * 2 + 1] = far;
      }
    }
  }
}

// Each byte: (left × near + right × far + 64) / 128, as the AVX2 blend rounds it.
void bilinearScaler::blendRow(std::uint8_t* out, const std::uint8_t* row, const quad* quads, int from, int width) {
  for (int x = from; x < width; ++x) {
    const quad& q = quads[x / 4];
    const int i = x % 4;
    const std::uint8_t* left = row + static_cast<std::ptrdiff_t>(q.base + q.lanes[2 * i]) * 4;
    const std::uint8_t* right = row + static_cast<std::ptrdiff_t>(q.base + q.lanes[2 * i + 1]) * 4;
    for (int channel = 0; channel < 4; ++channel)
      out[x * 4 + channel] = static_cast<std::uint8_t>(
          (left[channel] * q.weights[i * 8 + channel * 2] + right[channel] * q.weights[i * 8 + channel * 2 + 1] + 64) >>
          7);
  }
}

#if defined(__x86_64__) || defined(__i386__)
namespace {

// Four output pixels from the eight screen pixels at pixels: the lanes pick each one's
// left and right neighbour, the weights (per byte) blend them. Sixteen-bit results.
__attribute__((target("avx2"))) inline __m256i blendFour(const std::uint8_t* pixels, const std::int32_t* lanes,
                                                         const std::uint8_t* weights) {
  // Within each pixel pair, byte k of the left pixel next to byte k of the right one.
  const __m256i interleave = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6, 3,
                                              7, 8, 12, 9, 13, 10, 14, 11, 15);
  __m256i pairs = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels)),
                                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes)));
  pairs = _mm256_shuffle_epi8(pairs, interleave);
  __m256i sums = _mm256_maddubs_epi16(pairs, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights)));
  return _mm256_srli_epi16(_mm256_add_epi16(sums, _mm256_set1_epi16(64)), 7);
}

}  // namespace

__attribute__((target("avx2"))) void bilinearScaler::blendRowAVX2(std::uint8_t* out, const std::uint8_t* row,
                                                                  const quad* quads, int width) {
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    const quad& first = quads[x / 4];
    const quad& second = quads[x / 4 + 1];
    __m256i packed = _mm256_packus_epi16(
        blendFour(row + static_cast<std::ptrdiff_t>(first.base) * 4, first.lanes, first.weights),
        blendFour(row + static_cast<std::ptrdiff_t>(second.base) * 4, second.lanes, second.weights));
    // packus works per 128-bit lane: put the four 64-bit runs back in pixel order.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x * 4), _mm256_permute4x64_epi64(packed, 0xD8));
  }
  blendRow(out, row, quads, x, width);
}
#endif

void bilinearScaler::scale(const std::uint8_t* screen, int rowBytes, std::uint8_t* out, int outRowBytes, int top,
                           int rows, bool simd) const {
#if defined(__x86_64__) || defined(__i386__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  simd = simd && avx2;
#else
  simd = false;
#endif
  // The vertical blend of the two screen rows, with room for the last quad's load.
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width_ + rowSlack) * 4, 0);
  const std::int64_t lastY = static_cast<std::int64_t>(height_ - 1) << 16;
  for (int line = top; line < top + rows; ++line) {
    const std::int64_t y = std::clamp<std::int64_t>(yStart_ + line * yStep_, 0, lastY);
    const int upper = static_cast<int>(y >> 16);
    const int lower = std::min(upper + 1, height_ - 1);
    libyuv::InterpolatePlane(screen + static_cast<std::size_t>(upper) * rowBytes, rowBytes,
                             screen + static_cast<std::size_t>(lower) * rowBytes, rowBytes, row.data(), width_ * 4,
                             width_ * 4, 1, static_cast<int>((y >> 8) & 255));
    std::uint8_t* target = out + static_cast<std::size_t>(line) * outRowBytes;
#if defined(__x86_64__) || defined(__i386__)
    if (simd) {
      blendRowAVX2(target, row.data(), quads_.data(), fitted_.width);
      continue;
    }
#endif
    blendRow(target, row.data(), quads_.data(), 0, fitted_.width);
  }
}

// What the caller and the helper share: the strips of the job in hand, handed out one
// at a time through next, so a helper that wakes late takes only what is left.
struct framePlanes::share {
  using stripFn = std::function<void(int)>;

  mutex mu;
  conditionVariable wake;  // a job was posted, or the helper is to stop
  conditionVariable idle;  // the helper left a job
  const stripFn* work GUARDED_BY(mu) = nullptr;
  int strips GUARDED_BY(mu) = 0;
  std::uint64_t posted GUARDED_BY(mu) = 0;
  bool open GUARDED_BY(mu) = false;
  bool helping GUARDED_BY(mu) = false;
  bool stopping GUARDED_BY(mu) = false;
  std::atomic<int> next{0};

  void take(const stripFn& fn, int count) {
    for (int strip = next.fetch_add(1); strip < count; strip = next.fetch_add(1)) fn(strip);
  }

  // Runs fn for every strip on the calling thread and, when it is free, the helper.
  // Returns once every strip is done and the helper holds nothing of the job.
  void run(const stripFn& fn, int count) {
    {
      mutexLock lock(mu);
      work = &fn;
      strips = count;
      next.store(0);
      open = true;
      ++posted;
    }
    wake.notify_one();
    take(fn, count);
    mutexLock lock(mu);
    open = false;
    while (helping) idle.wait(lock);
  }

  // The helper thread's body: takes strips of each job posted until its task stops.
  static void help(const std::shared_ptr<share>& self, const contextPtr& ctx) {
    auto hook = ctx->onCancel([self] {
      {
        mutexLock lock(self->mu);
        self->stopping = true;
      }
      self->wake.notify_all();
    });
    self->serve();
    ctx->forget(hook);
  }

  void serve() {
    std::uint64_t seen = 0;
    mutexLock lock(mu);
    for (;;) {
      while (!stopping && !(open && posted != seen)) wake.wait(lock);
      if (stopping) return;
      seen = posted;
      helping = true;
      const stripFn* fn = work;
      int count = strips;
      lock.unlock();
      take(*fn, count);
      lock.lock();
      helping = false;
      idle.notify_all();
    }
  }
};

framePlanes::framePlanes() : share_(std::make_shared<share>()) {
  // libyuv picks its SIMD code on first use; doing it here keeps two threads from
  // racing to.
  static std::once_flag cpuKnown;
  std::call_once(cpuKnown, [] { libyuv::InitCpuFlags(); });
}

framePlanes::~framePlanes() { helper_.stop(); }

status framePlanes::make(const std::uint8_t* screen, int rowBytes, int width, int height, frameSize fitted) {
  if (!screen || width <= 0 || height <= 0 || rowBytes < width * 4 || fitted.width <= 0 || fitted.height <= 0 ||
      fitted.width > width || fitted.height > height)
    return fail("capture failed");
  const bool scaling = fitted.width != width || fitted.height != height;
  const bool bilinear = scaling && bilinearScaler::suits(width, height, fitted);
  if (bilinear && (!scaler_ || !scaler_->sizedFor(width, height, fitted)))
    scaler_ = std::make_unique<bilinearScaler>(width, height, fitted);
  const int chromaWidth = (fitted.width + 1) / 2;
  const auto pixels = static_cast<std::size_t>(fitted.width) * fitted.height;
  y_.resize(pixels);
  u_.resize(static_cast<std::size_t>(chromaWidth) * ((fitted.height + 1) / 2));
  v_.resize(u_.size());
  if (scaling) scaled_.resize(pixels * 4);
  size_ = fitted;

  std::atomic<bool> failed{false};
  const int outRowBytes = fitted.width * 4;
  share::stripFn strip = [&](int index) {
    const int top = index * stripRows;
    const int rows = std::min(stripRows, fitted.height - top);
    const std::uint8_t* source = screen + static_cast<std::size_t>(top) * rowBytes;
    int sourceRowBytes = rowBytes;
    if (bilinear) {
      scaler_->scale(screen, rowBytes, scaled_.data(), outRowBytes, top, rows);
      source = scaled_.data() + static_cast<std::size_t>(top) * outRowBytes;
      sourceRowBytes = outRowBytes;
    } else if (scaling) {
      // The clip computes each row as scaling the whole screen would, so strips meet
      // without seams.
      if (libyuv::ARGBScaleClip(screen, rowBytes, width, height, scaled_.data(), outRowBytes, fitted.width,
                                fitted.height, 0, top, fitted.width, rows, libyuv::kFilterBox) != 0) {
        failed = true;
        return;
      }
      source = scaled_.data() + static_cast<std::size_t>(top) * outRowBytes;
      sourceRowBytes = outRowBytes;
    }
    // libyuv's "ARGB" is B, G, R, A in memory, our BGRX; J420 is JPEG's full range.
    const std::size_t chromaOffset = static_cast<std::size_t>(top / 2) * chromaWidth;
    if (libyuv::ARGBToJ420(source, sourceRowBytes, y_.data() + static_cast<std::size_t>(top) * fitted.width,
                           fitted.width, u_.data() + chromaOffset, chromaWidth, v_.data() + chromaOffset, chromaWidth,
                           fitted.width, rows) != 0)
      failed = true;
  };
  const int strips = (fitted.height + stripRows - 1) / stripRows;
  if (strips > 1 && !helper_.running() && std::thread::hardware_concurrency() > 1)
    helper_ = task("frame-planes", [held = share_](const contextPtr& ctx) { share::help(held, ctx); });
  if (helper_.running()) {
    share_->run(strip, strips);
  } else {
    for (int index = 0; index < strips; ++index) strip(index);
  }
  if (failed) return fail("capture failed");
  return {};
}

jpegPlanes framePlanes::planes() const { return {y_.data(), u_.data(), v_.data(), size_.width, (size_.width + 1) / 2}; }

}  // namespace oxae
