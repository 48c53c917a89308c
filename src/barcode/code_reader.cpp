#include "barcode/code_reader.h"

#include <ZXing/ReadBarcode.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <future>
#include <system_error>

#include "core/text.h"
#include "imaging/plane_resize.h"

namespace qv {

namespace {

constexpr std::uint32_t kStripMinHeight = 80;    // taller pages also get the top-strip view
constexpr double kStripFraction = 0.45;          // the top strip, where cover codes are printed
constexpr std::uint32_t kDownscaleWidth = 1800;  // wider pages also get a downscaled view

}  // namespace

std::optional<CodeResult> decode_view(const GreyView& view) {
  if (view.width == 0 || view.height == 0) return std::nullopt;
  using ZXing::BarcodeFormat;
  ZXing::DecodeHints hints;
  hints.setFormats(BarcodeFormat::QRCode | BarcodeFormat::Code128 | BarcodeFormat::Code39 |
                   BarcodeFormat::Code93 | BarcodeFormat::Codabar | BarcodeFormat::ITF |
                   BarcodeFormat::EAN13 | BarcodeFormat::EAN8);
  hints.setTryHarder(true);
  // The library's own downscaling trips an assertion on some linear codes in this version;
  // the third view below does the downscaled search instead.
  hints.setTryDownscale(false);
  const ZXing::ImageView image(view.data, static_cast<int>(view.width),
                               static_cast<int>(view.height), ZXing::ImageFormat::Lum,
                               static_cast<int>(view.stride));
  const ZXing::Result result = ZXing::ReadBarcode(image, hints);
  if (!result.isValid()) return std::nullopt;
  std::string text = trim_white_space(result.text());
  if (text.empty()) return std::nullopt;
  const bool qr = result.format() == BarcodeFormat::QRCode;
  const auto& corners = result.position();
  int left = corners[0].x, right = left, top = corners[0].y, bottom = top;
  for (const auto& p : corners) {
    left = std::min(left, p.x);
    right = std::max(right, p.x);
    top = std::min(top, p.y);
    bottom = std::max(bottom, p.y);
  }
  const auto clamp_to = [](int v, std::uint32_t size) {
    return static_cast<std::uint32_t>(std::clamp(v, 0, static_cast<int>(size)));
  };
  PixelBox box;
  box.left = clamp_to(left, view.width);
  box.top = clamp_to(top, view.height);
  box.width = clamp_to(right + 1, view.width) - box.left;
  box.height = clamp_to(bottom + 1, view.height) - box.top;
  return CodeResult{std::move(text), qr ? "qr" : "barcode", ZXing::ToString(result.format()), box};
}

namespace {

// The views after the whole page, in order: the top strip, then the downscaled copy. Skips
// the copy once `settled` says an earlier view found a code.
std::optional<CodeResult> later_views(const GreyView& page, const std::atomic<bool>& settled) {
  if (page.height > kStripMinHeight) {
    const auto rows = static_cast<std::uint32_t>(std::floor(kStripFraction * page.height));
    if (auto found = decode_view(page.top(rows))) return found;
  }
  if (page.width > kDownscaleWidth && !settled.load()) {
    const std::uint64_t box_height =
        std::max<std::uint64_t>(1, std::uint64_t{page.height} * kDownscaleWidth / page.width);
    const Size size = fit_inside(page.width, page.height, kDownscaleWidth,
                                 static_cast<std::uint32_t>(box_height));
    // Bilinear in fixed point: a quarter of the time libvips takes for the same shrink.
    GreyImage small{std::vector<std::uint8_t>(std::size_t{size.width} * size.height),
                    size.width, size.height};
    resize_plane_triangle({page.data, {page.width, page.height}, page.stride},
                          {small.pixels.data(), size, size.width});
    if (auto found = decode_view(small.view())) {
      // Back to the page's pixels.
      found->box =
          scaled(found->box, double(page.width) / size.width, double(page.height) / size.height);
      return found;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<CodeResult> detect_code(const GreyView& page) {
  // The views are independent searches: the later ones run on a second thread while the
  // whole page is searched here, and the first view in order that finds a code wins, as if
  // they had run one after the other.
  std::atomic<bool> settled{false};
  std::future<std::optional<CodeResult>> later;
  try {
    later = std::async(std::launch::async, [&page, &settled] {
      try {
        return later_views(page, settled);
      } catch (const std::exception&) {
        return std::optional<CodeResult>();  // a failing resize or decoder: no code there
      }
    });
  } catch (const std::system_error&) {
    // No second thread: the later views run here afterwards.
  }
  std::optional<CodeResult> first;
  try {
    first = decode_view(page);
  } catch (const std::exception&) {
    // A failing decoder means no code in this view.
  }
  settled = first.has_value();
  if (!later.valid()) {
    if (first) return first;
    try {
      return later_views(page, settled);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  auto rest = later.get();  // the second thread reads `page`: always waited for
  return first ? first : rest;
}

}  // namespace qv
