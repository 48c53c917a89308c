#include "imaging/resample.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "imaging/pixel_buffer.h"
#include "imaging/vips_start.h"

namespace qv {

namespace {

// Rounding inside the resampler may leave a side one pixel off: trim or pad to the size.
vips::VImage exactly(vips::VImage image, Size size) {
  if (std::uint32_t(image.width()) == size.width && std::uint32_t(image.height()) == size.height) {
    return image;
  }
  return image.embed(0, 0, static_cast<int>(size.width), static_cast<int>(size.height),
                     vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
}

bool is_grey(const vips::VImage& image) {
  const auto interpretation = image.interpretation();
  return image.bands() <= 2 || interpretation == VIPS_INTERPRETATION_B_W ||
         interpretation == VIPS_INTERPRETATION_GREY16;
}

// True for 8-bit pixels vips holds in memory, rows packed.
bool packed_in_memory(const vips::VImage& image) {
  const VipsImage* im = image.get_image();
  return image.format() == VIPS_FORMAT_UCHAR && image.coding() == VIPS_CODING_NONE &&
         (im->dtype == VIPS_IMAGE_SETBUF || im->dtype == VIPS_IMAGE_SETBUF_FOREIGN ||
          im->dtype == VIPS_IMAGE_MMAPIN);
}

// vips_shrink's result for an 8-bit image in memory, computed here: libvips 8.14 takes
// several times longer than decoding the page for it. Each side is side / factor rounded
// (halves up), the last block padded with copies of the edge; rows are averaged first and
// rounded, then columns, as vips does.
vips::VImage box_shrink(const vips::VImage& image, int factor) {
  const auto* in = static_cast<const std::uint8_t*>(image.data());
  const std::size_t w = image.width(), h = image.height(), bands = image.bands();
  const std::size_t f = factor, row = w * bands;
  const std::size_t out_w = (2 * w + f) / (2 * f), out_h = (2 * h + f) / (2 * f);
  auto out = lease_pixels(out_w * out_h * bands);
  // (sum + f / 2) / f by a multiplication: exact for sums below 2^32 / f, and these stay
  // under 2^16; a division per pixel would cost more than all the rest.
  const std::uint64_t inverse = ((std::uint64_t{1} << 32) + f - 1) / f;
  const auto average = [inverse, f](std::uint32_t sum) {
    return static_cast<std::uint8_t>(((sum + f / 2) * inverse) >> 32);
  };
  std::vector<std::uint32_t> sums(row);
  // One averaged row, padded to whole blocks with copies of its last pixel. When the side
  // rounds down, the blocks end before the row does and its last pixels are left out.
  std::vector<std::uint8_t> mid(std::max(row, out_w * f * bands));
  for (std::size_t y = 0; y < out_h; ++y) {
    std::fill(sums.begin(), sums.end(), 0u);
    for (std::size_t k = 0; k < f; ++k) {
      const std::uint8_t* src = in + std::min(y * f + k, h - 1) * row;
      for (std::size_t i = 0; i < row; ++i) sums[i] += src[i];
    }
    for (std::size_t i = 0; i < row; ++i) mid[i] = average(sums[i]);
    for (std::size_t i = row; i < mid.size(); ++i) mid[i] = mid[i - bands];
    std::uint8_t* dst = out->data() + y * out_w * bands;
    for (std::size_t x = 0; x < out_w; ++x) {
      const std::uint8_t* block = mid.data() + x * f * bands;
      for (std::size_t b = 0; b < bands; ++b) {
        std::uint32_t sum = 0;
        for (std::size_t k = 0; k < f; ++k) sum += block[k * bands + b];
        dst[x * bands + b] = average(sum);
      }
    }
  }
  vips::VImage shrunk = vips::VImage::new_from_memory(
      out->data(), out_w * out_h * bands, static_cast<int>(out_w), static_cast<int>(out_h),
      static_cast<int>(bands), VIPS_FORMAT_UCHAR);
  keep_alive_with(shrunk, std::move(out));
  return shrunk.copy(vips::VImage::option()->set("interpretation", image.interpretation()));
}

}  // namespace

vips::VImage to_colour8(vips::VImage image) {
  const bool grey = is_grey(image);
  image = image.colourspace(grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB);
  const int colour_bands = grey ? 1 : 3;
  if (image.bands() > colour_bands) {
    image = image.extract_band(0, vips::VImage::option()->set("n", colour_bands));
  }
  if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  return image;
}

vips::VImage to_rgb8(vips::VImage image) {
  if (is_grey(image)) {
    image = to_colour8(std::move(image));
    image = vips::VImage::bandjoin({image, image, image});
    return image.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  }
  return to_colour8(std::move(image));
}

vips::VImage resize_lanczos3(const vips::VImage& image, Size size) {
  return exactly(image.resize(double(size.width) / image.width(),
                              vips::VImage::option()
                                  ->set("vscale", double(size.height) / image.height())
                                  ->set("kernel", VIPS_KERNEL_LANCZOS3)
                                  ->set("gap", 0.0)),
                 size);
}

vips::VImage scale_bilinear(const vips::VImage& image, Size size) {
  const double sx = double(size.width) / image.width();
  const double sy = double(size.height) / image.height();
  // Whole factors are averaged first (each output pixel still weighs every input pixel
  // under it, as a triangle filter of that width does), the remainder is bilinear.
  const int shrink = std::max(1, static_cast<int>(std::floor(1.0 / std::max(sx, sy))));
  vips::VImage out = image;
  if (shrink > 1) out = packed_in_memory(image) ? box_shrink(image, shrink) : image.shrink(shrink, shrink);
  out = out.resize(double(size.width) / out.width(),
                   vips::VImage::option()
                       ->set("vscale", double(size.height) / out.height())
                       ->set("kernel", VIPS_KERNEL_LINEAR));
  return exactly(out, size);
}

}  // namespace qv
