#include "imaging/page_image.h"

#include "core/read_file.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>

namespace qv {

namespace {

// Any decoded image as 8-bit sRGB (3 bands) or grey (1 band), without alpha.
vips::VImage to_colour8(vips::VImage image) {
  const bool grey_source = image.bands() <= 2 ||
                           image.interpretation() == VIPS_INTERPRETATION_B_W ||
                           image.interpretation() == VIPS_INTERPRETATION_GREY16;
  image = image.colourspace(grey_source ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB);
  const int colour_bands = grey_source ? 1 : 3;
  if (image.bands() > colour_bands) image = image.extract_band(0);
  if (image.bands() > colour_bands) {
    image = image.extract_band(0, vips::VImage::option()->set("n", colour_bands));
  }
  if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  return image;
}

// Luma with the Rec. 709 weights (0.2126, 0.7152, 0.0722 in 16-bit fixed point, summing to
// 65536), rounded, from an 8-bit sRGB or grey memory image.
GreyImage luma_of(const vips::VImage& colour) {
  GreyImage grey;
  grey.width = static_cast<std::uint32_t>(colour.width());
  grey.height = static_cast<std::uint32_t>(colour.height());
  grey.pixels.resize(std::size_t{grey.width} * grey.height);
  const auto* src = static_cast<const std::uint8_t*>(colour.data());
  const std::size_t n = grey.pixels.size();
  if (colour.bands() == 1) {
    std::copy(src, src + n, grey.pixels.begin());
    return grey;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = src + 3 * i;
    grey.pixels[i] =
        static_cast<std::uint8_t>((13933u * p[0] + 46871u * p[1] + 4732u * p[2] + 32768u) >> 16);
  }
  return grey;
}

}  // namespace

void ensure_vips_started() {
  static std::once_flag once;
  std::call_once(once, [] {
    vips_init("quorvane-vision");
    // Decoder warnings (a damaged tile, say) end up in the returned error or are harmless;
    // they must not clutter the station's output.
    g_log_set_handler(
        "VIPS", G_LOG_LEVEL_WARNING, [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {},
        nullptr);
    // Every page is decoded once; caching operations would only hold on to old pages.
    vips_cache_set_max(0);
  });
}

std::string take_vips_error() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

GreyView GreyView::top(std::uint32_t rows) const {
  GreyView v = *this;
  v.height = std::min(rows, height);
  return v;
}

namespace {

std::string vips_failure(const vips::VError& e) {
  take_vips_error();
  std::string why = e.what();
  while (!why.empty() && why.back() == '\n') why.pop_back();
  return why;
}

}  // namespace

Result<DecodedPage> DecodedPage::decode_file(const std::filesystem::path& path) {
  ensure_vips_started();
  // Read by hand rather than by name: vips would take a trailing "[...]" in a file name for
  // load options.
  auto bytes = read_whole_file(path);
  if (!bytes) return Error("failed to decode image " + path.string(), bytes.error().message);
  try {
    auto image = vips::VImage::new_from_buffer(bytes->data(), bytes->size(), "",
                                               vips::VImage::option()
                                                   ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                                   ->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
    const std::uint64_t pixels = std::uint64_t(image.width()) * std::uint64_t(image.height());
    if (pixels > kMaxPagePixels) {
      return Error("image " + path.string() + " is too large: " + std::to_string(image.width()) +
                   "x" + std::to_string(image.height()) + " pixels, the limit is " +
                   std::to_string(kMaxPagePixels / 1'000'000) + " megapixels");
    }
    DecodedPage page;
    page.load(std::move(image));
    return page;
  } catch (const vips::VError& e) {
    return Error("failed to decode image " + path.string(), vips_failure(e));
  }
}

Result<DecodedPage> DecodedPage::from_image(vips::VImage image) {
  ensure_vips_started();
  try {
    DecodedPage page;
    page.load(std::move(image));
    return page;
  } catch (const vips::VError& e) {
    return Error("failed to decode image", vips_failure(e));
  }
}

void DecodedPage::load(vips::VImage image) {
  colour_ = to_colour8(std::move(image)).copy_memory();
  width_ = static_cast<std::uint32_t>(colour_.width());
  height_ = static_cast<std::uint32_t>(colour_.height());
  grey_ = luma_of(colour_);
}

vips::VImage vips_from_grey(const GreyView& view) {
  ensure_vips_started();
  if (view.stride == view.width) {
    return vips::VImage::new_from_memory(
        const_cast<std::uint8_t*>(view.data), std::size_t{view.width} * view.height,
        static_cast<int>(view.width), static_cast<int>(view.height), 1, VIPS_FORMAT_UCHAR);
  }
  // Rows with padding: copy them together first.
  GreyImage packed = crop_grey(view, 0, 0, view.width, view.height);
  return vips::VImage::new_from_memory(packed.pixels.data(), packed.pixels.size(),
                                       static_cast<int>(packed.width),
                                       static_cast<int>(packed.height), 1, VIPS_FORMAT_UCHAR)
      .copy_memory();
}

vips::VImage scale_bilinear(const vips::VImage& image, Size size) {
  const double sx = double(size.width) / image.width();
  const double sy = double(size.height) / image.height();
  // Whole factors are averaged first (each output pixel still weighs every input pixel
  // under it, as a triangle filter of that width does), the remainder is bilinear.
  const int shrink = std::max(1, static_cast<int>(std::floor(1.0 / std::max(sx, sy))));
  vips::VImage out = shrink > 1 ? image.shrink(shrink, shrink) : image;
  out = out.resize(double(size.width) / out.width(),
                   vips::VImage::option()
                       ->set("vscale", double(size.height) / out.height())
                       ->set("kernel", VIPS_KERNEL_LINEAR));
  // Rounding inside the resampler may leave a side one pixel off: trim or pad to the size.
  if (std::uint32_t(out.width()) != size.width || std::uint32_t(out.height()) != size.height) {
    out = out.embed(0, 0, static_cast<int>(size.width), static_cast<int>(size.height),
                    vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
  }
  return out;
}

GreyImage resize_grey(const GreyView& view, Size size) {
  vips::VImage out = scale_bilinear(vips_from_grey(view), size);
  GreyImage result;
  result.width = size.width;
  result.height = size.height;
  std::size_t bytes = 0;
  void* mem = out.write_to_memory(&bytes);
  const auto* p = static_cast<const std::uint8_t*>(mem);
  result.pixels.assign(p, p + bytes);
  g_free(mem);
  return result;
}

GreyImage crop_grey(const GreyView& view, std::uint32_t left, std::uint32_t top,
                    std::uint32_t width, std::uint32_t height) {
  GreyImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t{width} * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = view.data + (top + y) * view.stride + left;
    std::copy(row, row + width, out.pixels.begin() + std::size_t{y} * width);
  }
  return out;
}

}  // namespace qv
