#include "imaging/plane_resize.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "imaging/pixel_buffer.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qv {

namespace {

constexpr int kWeightBits = 14;
constexpr std::int32_t kWeightOne = 1 << kWeightBits;
// Weights of one output sample are stored in runs of this many (zeros after the last), so
// the horizontal pass reads whole vectors; rows it reads are padded by as many bytes.
constexpr std::uint32_t kRun = 8;

double lanczos3(double x) {
  x = std::abs(x);
  if (x < 1e-9) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// The weights of every output sample along one axis: output i sums `count[i]` input samples
// from `first[i]`, weighted by weights[i * stride ...].
struct AxisWeights {
  std::vector<std::uint32_t> first, count;
  std::vector<std::int16_t> weights;
  std::uint32_t stride = 0;
};

double triangle(double x) {
  x = std::abs(x);
  return x >= 1.0 ? 0.0 : 1.0 - x;
}

// The weights of `kernel`, which is zero from `support` on, for `in` samples to `out`.
AxisWeights axis_weights(std::uint32_t in, std::uint32_t out, double (*kernel)(double),
                         double support) {
  const double scale = double(in) / out;        // input samples per output sample
  const double stretch = std::max(1.0, scale);  // the kernel widens when shrinking
  const double reach = support * stretch;
  const long last = long(in) - 1;
  AxisWeights axis;
  axis.stride = (static_cast<std::uint32_t>(2 * std::ceil(reach)) + 2 + kRun - 1) / kRun * kRun;
  axis.first.resize(out);
  axis.count.resize(out);
  axis.weights.assign(std::size_t{out} * axis.stride, 0);
  std::vector<double> w;
  for (std::uint32_t i = 0; i < out; ++i) {
    const double centre = (i + 0.5) * scale - 0.5;
    const long lo = long(std::ceil(centre - reach)), hi = long(std::floor(centre + reach));
    const long from = std::clamp(lo, 0L, last), to = std::clamp(hi, 0L, last);
    // Taps beyond an edge weigh on the edge sample.
    w.assign(std::size_t(to - from + 1), 0.0);
    double sum = 0;
    for (long k = lo; k <= hi; ++k) {
      const double v = kernel((k - centre) / stretch);
      w[std::size_t(std::clamp(k, 0L, last) - from)] += v;
      sum += v;
    }
    // Fixed point summing to exactly one; the rounding remainder goes to the largest weight.
    std::vector<std::int32_t> q(w.size());
    std::int32_t total = 0;
    std::size_t largest = 0;
    for (std::size_t k = 0; k < w.size(); ++k) {
      q[k] = static_cast<std::int32_t>(std::lround(w[k] / sum * kWeightOne));
      total += q[k];
      if (q[k] > q[largest]) largest = k;
    }
    q[largest] += kWeightOne - total;
    std::size_t begin = 0, end = q.size();
    while (begin + 1 < end && q[begin] == 0) ++begin;
    while (end - 1 > begin && q[end - 1] == 0) --end;
    axis.first[i] = static_cast<std::uint32_t>(from + long(begin));
    axis.count[i] = static_cast<std::uint32_t>(end - begin);
    std::int16_t* dst = &axis.weights[std::size_t{i} * axis.stride];
    for (std::size_t k = begin; k < end; ++k) dst[k - begin] = static_cast<std::int16_t>(q[k]);
  }
  return axis;
}

std::uint8_t clamp8(std::int32_t sum) {
  return static_cast<std::uint8_t>(std::clamp((sum + kWeightOne / 2) >> kWeightBits, 0, 255));
}

// Output row i of the vertical pass over `width` samples of each row.
void vertical_row(const PlaneView& from, const AxisWeights& axis, std::uint32_t i,
                  std::uint8_t* dst) {
  const std::uint32_t width = from.size.width, count = axis.count[i];
  const std::int16_t* w = &axis.weights[std::size_t{i} * axis.stride];
  const std::uint8_t* rows = from.data + std::size_t{axis.first[i]} * from.stride;
  std::uint32_t x = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; x + 16 <= width; x += 16) {
    __m128i acc0 = _mm_set1_epi32(kWeightOne / 2), acc1 = acc0, acc2 = acc0, acc3 = acc0;
    for (std::uint32_t k = 0; k < count; k += 2) {
      // Two rows at a time: samples interleaved a0 b0 a1 b1 ..., widened to 16 bits and
      // multiplied by the weight pair (wa, wb) with the adjacent products summed.
      const std::uint8_t* a = rows + std::size_t{k} * from.stride + x;
      const bool pair = k + 1 < count;
      const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
      const __m128i vb =
          pair ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + from.stride)) : zero;
      const __m128i wab = _mm_set1_epi32(static_cast<std::uint16_t>(w[k]) |
                                         (pair ? std::uint32_t(std::uint16_t(w[k + 1])) << 16 : 0));
      const __m128i lo = _mm_unpacklo_epi8(va, vb), hi = _mm_unpackhi_epi8(va, vb);
      acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), wab));
      acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), wab));
      acc2 = _mm_add_epi32(acc2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), wab));
      acc3 = _mm_add_epi32(acc3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), wab));
    }
    const __m128i lo16 =
        _mm_packs_epi32(_mm_srai_epi32(acc0, kWeightBits), _mm_srai_epi32(acc1, kWeightBits));
    const __m128i hi16 =
        _mm_packs_epi32(_mm_srai_epi32(acc2, kWeightBits), _mm_srai_epi32(acc3, kWeightBits));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), _mm_packus_epi16(lo16, hi16));
  }
#endif
  for (; x < width; ++x) {
    std::int32_t sum = 0;
    for (std::uint32_t k = 0; k < count; ++k) sum += w[k] * rows[std::size_t{k} * from.stride + x];
    dst[x] = clamp8(sum);
  }
}

// Output row of the horizontal pass; `src` is readable kRun bytes past its last sample.
void horizontal_row(const std::uint8_t* src, const AxisWeights& axis, std::uint32_t out_width,
                    std::uint8_t* dst) {
  for (std::uint32_t x = 0; x < out_width; ++x) {
    const std::uint8_t* s = src + axis.first[x];
    const std::int16_t* w = &axis.weights[std::size_t{x} * axis.stride];
    const std::uint32_t count = axis.count[x];
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = _mm_setzero_si128();
    for (std::uint32_t k = 0; k < count; k += kRun) {
      std::uint64_t eight;
      std::memcpy(&eight, s + k, sizeof eight);
      const __m128i v = _mm_unpacklo_epi8(_mm_cvtsi64_si128(static_cast<long long>(eight)), zero);
      acc = _mm_add_epi32(
          acc, _mm_madd_epi16(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k))));
    }
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(1, 0, 3, 2)));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(2, 3, 0, 1)));
    dst[x] = clamp8(_mm_cvtsi128_si32(acc));
#else
    std::int32_t sum = 0;
    for (std::uint32_t k = 0; k < count; ++k) sum += w[k] * s[k];
    dst[x] = clamp8(sum);
#endif
  }
}

}  // namespace

namespace {

// `from` resized to `to` with `kernel` (zero from `support` on), as resize_plane_lanczos3 says.
void resize_plane(const PlaneView& from, const MutablePlane& to, double (*kernel)(double),
                  double support) {
  const AxisWeights rows = axis_weights(from.size.height, to.size.height, kernel, support);
  const AxisWeights columns = axis_weights(from.size.width, to.size.width, kernel, support);
  if (from.size.width == to.size.width) {
    for (std::uint32_t y = 0; y < to.size.height; ++y) {
      vertical_row(from, rows, y, to.data + std::size_t{y} * to.stride);
    }
    return;
  }
  // Each row resized vertically into a padded line, then horizontally into place.
  std::vector<std::uint8_t> line(std::size_t{from.size.width} + kRun, 0);
  for (std::uint32_t y = 0; y < to.size.height; ++y) {
    vertical_row(from, rows, y, line.data());
    horizontal_row(line.data(), columns, to.size.width, to.data + std::size_t{y} * to.stride);
  }
}

}  // namespace

void resize_plane_lanczos3(const PlaneView& from, const MutablePlane& to) {
  resize_plane(from, to, lanczos3, 3.0);
}

void resize_plane_triangle(const PlaneView& from, const MutablePlane& to) {
  resize_plane(from, to, triangle, 1.0);
}

}  // namespace qv
