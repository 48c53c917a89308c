#include "barcode/page_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace qv {

namespace {

// The small copy both looks work on: the page shrunk by a whole factor so that its long edge
// comes nearest 1400 pixels (1200 for a 2400-pixel frame, 1333 for 4000, 1536 for 4608).
// Each pixel is the mean of its block, so nothing is lost to sampling.
constexpr double kWorkingLongEdge = 1400;

GreyImage shrink_by_blocks(const GreyView& grey, std::uint32_t factor) {
  GreyImage out;
  out.width = grey.width / factor;
  out.height = grey.height / factor;
  out.pixels.resize(std::size_t{out.width} * out.height);
  std::vector<std::uint32_t> sums(out.width);
  const std::uint32_t area = factor * factor;
  for (std::uint32_t oy = 0; oy < out.height; ++oy) {
    std::fill(sums.begin(), sums.end(), 0);
    for (std::uint32_t y = oy * factor; y < (oy + 1) * factor; ++y) {
      const std::uint8_t* row = grey.data + std::size_t{y} * grey.stride;
      for (std::uint32_t ox = 0; ox < out.width; ++ox) {
        std::uint32_t s = 0;
        for (std::uint32_t k = 0; k < factor; ++k) s += row[ox * factor + k];
        sums[ox] += s;
      }
    }
    std::uint8_t* o = out.pixels.data() + std::size_t{oy} * out.width;
    for (std::uint32_t ox = 0; ox < out.width; ++ox) o[ox] = (sums[ox] + area / 2) / area;
  }
  return out;
}

// The cell means of the page on the fingerprint's grid.
std::vector<std::uint8_t> cell_means(const GreyImage& small) {
  std::vector<std::uint8_t> cells(std::size_t{kFingerprintColumns} * kFingerprintRows);
  for (std::uint32_t cy = 0; cy < kFingerprintRows; ++cy) {
    const std::uint32_t y0 = cy * small.height / kFingerprintRows;
    const std::uint32_t y1 = (cy + 1) * small.height / kFingerprintRows;
    for (std::uint32_t cx = 0; cx < kFingerprintColumns; ++cx) {
      const std::uint32_t x0 = cx * small.width / kFingerprintColumns;
      const std::uint32_t x1 = (cx + 1) * small.width / kFingerprintColumns;
      std::uint64_t sum = 0;
      for (std::uint32_t y = y0; y < y1; ++y) {
        const std::uint8_t* row = small.pixels.data() + std::size_t{y} * small.width;
        for (std::uint32_t x = x0; x < x1; ++x) sum += row[x];
      }
      const std::uint64_t n = std::uint64_t{y1 - y0} * (x1 - x0);
      cells[std::size_t{cy} * kFingerprintColumns + cx] =
          static_cast<std::uint8_t>((sum + n / 2) / n);
    }
  }
  return cells;
}

// The fine detail of the cell means: each cell less the mean of the 7 x 7 cells around it,
// which takes out the light's fall across the page and the exposure; in quarter grey levels.
PageFingerprint fingerprint_of(const GreyImage& small) {
  if (small.width < kFingerprintColumns || small.height < kFingerprintRows) return {};
  constexpr int W = kFingerprintColumns, H = kFingerprintRows, R = 3;
  const std::vector<std::uint8_t> cells = cell_means(small);
  PageFingerprint detail(cells.size());
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      int sum = 0, n = 0;
      for (int yy = std::max(0, y - R); yy <= std::min(H - 1, y + R); ++yy) {
        for (int xx = std::max(0, x - R); xx <= std::min(W - 1, x + R); ++xx) {
          sum += cells[yy * W + xx];
          ++n;
        }
      }
      detail[y * W + x] =
          static_cast<std::int16_t>(std::lround(4.0 * (cells[y * W + x] - double(sum) / n)));
    }
  }
  return detail;
}

// Half the window an edge's contrast is measured over, in pixels of the small copy.
constexpr int kEdgeReach = 12;
// Steps smaller than this are the paper's grain and the sensor's noise, not edges.
constexpr int kMinStep = 3;
// An edge of less contrast is not judged: plain paper's grain under the 3 x 3 mean stays well
// below it, the page's border on the board (28 levels under even light) reaches it.
constexpr int kMinEdgeContrast = 16;
// Fewer edges than this are too little to judge, and the page is not: three pen ticks on a
// blank page give 112, a sharp page of three written lines 4500.
constexpr std::size_t kMinEdges = 200;
// A page is blurred past reading when the median edge is less steep than this. Measured on the
// fixtures (make_camera_pages.sh, make_pages.sh): pages blurred past reading (a Gaussian
// blur of 4.5 to 9 pixels of a 2400-pixel frame) 0.13 to 0.20; every readable page 0.29 and up
// (the camera's own blur of 1.3 pixels 0.32 to 0.39, a soft blur of 2 pixels 0.32, blank paper
// whose only edge is its border 0.29); the line sits between the two.
constexpr double kBlurredBelow = 0.25;
// Two pages are one photograph when their fine detail correlates at least this well. Measured
// on the fixtures: a second shot of the same page, moved by up to 7 pixels and under another
// light (even to side light, vignette to dim), 0.88 and up, the camera firing twice 0.998;
// different written pages of one booklet, with the same printed rule and margin, 0.59 to 0.66.
constexpr double kSameLikeness = 0.78;

struct EdgeSample {
  std::uint8_t contrast;  // the range of the window around the edge
  float ratio;            // the edge's steepest step over that range
};

// Edges along one line of pixels (`count` of them, `pitch` apart): the places where the step
// to the next pixel is steepest around, each with its window's contrast.
void edges_along(const std::uint8_t* p, std::uint32_t count, std::size_t pitch,
                 std::vector<EdgeSample>& out) {
  if (count < 2 * kEdgeReach + 2) return;
  auto step = [&](std::uint32_t i) {
    return std::abs(int(p[(i + 1) * pitch]) - int(p[i * pitch]));
  };
  for (std::uint32_t i = kEdgeReach; i + kEdgeReach + 1 < count; ++i) {
    const int s = step(i);
    if (s < kMinStep || s < step(i - 1) || s <= step(i + 1)) continue;
    int lo = 255, hi = 0;
    for (std::uint32_t k = i - kEdgeReach; k <= i + kEdgeReach + 1; ++k) {
      lo = std::min<int>(lo, p[k * pitch]);
      hi = std::max<int>(hi, p[k * pitch]);
    }
    // An edge crosses the middle of its window's range; a step of noise on a flat stretch
    // beside an edge does not.
    const int a = 2 * p[i * pitch] - (lo + hi), b = 2 * p[(i + 1) * pitch] - (lo + hi);
    if ((a < 0) == (b < 0) && a != 0 && b != 0) continue;
    out.push_back({static_cast<std::uint8_t>(hi - lo), static_cast<float>(s) / (hi - lo)});
  }
}

// The mean of each pixel's 3 x 3 neighbourhood (the border kept as it is).
GreyImage box3(const GreyImage& in) {
  GreyImage out = in;
  const std::uint32_t w = in.width, h = in.height;
  if (w < 3 || h < 3) return out;
  for (std::uint32_t y = 1; y + 1 < h; ++y) {
    const std::uint8_t* r0 = in.pixels.data() + std::size_t{y - 1} * w;
    const std::uint8_t* r1 = r0 + w;
    const std::uint8_t* r2 = r1 + w;
    std::uint8_t* o = out.pixels.data() + std::size_t{y} * w;
    for (std::uint32_t x = 1; x + 1 < w; ++x) {
      const int sum = r0[x - 1] + r0[x] + r0[x + 1] + r1[x - 1] + r1[x] + r1[x + 1] + r2[x - 1] +
                      r2[x] + r2[x + 1];
      o[x] = static_cast<std::uint8_t>((sum + 4) / 9);
    }
  }
  return out;
}

}  // namespace

PageMeasures measure_page(const GreyView& grey) {
  PageMeasures m;
  const std::uint32_t long_edge = std::max(grey.width, grey.height);
  if (long_edge == 0) return m;
  const auto factor =
      static_cast<std::uint32_t>(std::max(1.0, std::round(long_edge / kWorkingLongEdge)));
  const GreyImage small = shrink_by_blocks(grey, factor);
  m.fingerprint = fingerprint_of(small);

  const GreyImage smooth = box3(small);
  std::vector<EdgeSample> edges;
  for (std::uint32_t y = 0; y < smooth.height; ++y) {
    edges_along(smooth.pixels.data() + std::size_t{y} * smooth.width, smooth.width, 1, edges);
  }
  for (std::uint32_t x = 0; x < smooth.width; ++x) {
    edges_along(smooth.pixels.data() + x, smooth.height, smooth.width, edges);
  }
  if (edges.empty()) return m;
  // Only the edges of the page's own ink count: those with at least half the contrast of its
  // strongest (its 99th centile), and never the faintest.
  std::vector<std::uint8_t> contrasts(edges.size());
  for (std::size_t i = 0; i < edges.size(); ++i) contrasts[i] = edges[i].contrast;
  auto strongest = contrasts.begin() + static_cast<std::ptrdiff_t>(contrasts.size() * 99 / 100);
  std::nth_element(contrasts.begin(), strongest, contrasts.end());
  const int floor_level = std::max<int>(kMinEdgeContrast, *strongest / 2);
  std::vector<float> ratios;
  for (const auto& e : edges) {
    if (e.contrast >= floor_level) ratios.push_back(e.ratio);
  }
  m.edges = static_cast<std::uint32_t>(ratios.size());
  if (ratios.size() < kMinEdges) return m;
  std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
  m.sharpness = ratios[ratios.size() / 2];
  return m;
}

bool is_blurred(const PageMeasures& measures) {
  return measures.sharpness && *measures.sharpness < kBlurredBelow;
}

std::optional<double> fingerprint_likeness(const PageFingerprint& a, const PageFingerprint& b) {
  constexpr int W = kFingerprintColumns, H = kFingerprintRows;
  if (a.size() != std::size_t{W} * H || b.size() != a.size()) return std::nullopt;
  double best = -1;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      std::int64_t ab = 0, aa = 0, bb = 0;
      for (int y = 1; y < H - 1; ++y) {
        for (int x = 1; x < W - 1; ++x) {
          const std::int64_t va = a[y * W + x], vb = b[(y + dy) * W + x + dx];
          ab += va * vb;
          aa += va * va;
          bb += vb * vb;
        }
      }
      if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(double(aa) * double(bb)));
    }
  }
  return best;
}

bool same_photograph(const PageFingerprint& a, const PageFingerprint& b) {
  const auto likeness = fingerprint_likeness(a, b);
  return likeness && *likeness >= kSameLikeness;
}

void warn_if_shot_again(const Page& previous, Page& page) {
  if (previous.is_blank && page.is_blank) return;
  if (!same_photograph(previous.fingerprint, page.fingerprint)) return;
  if (std::find(page.warnings.begin(), page.warnings.end(), kWarningSameAsPrevious) ==
      page.warnings.end()) {
    page.warnings.insert(page.warnings.begin(), kWarningSameAsPrevious);
  }
}

}  // namespace qv
