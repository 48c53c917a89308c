// The decoded page photograph and the grey views the readers work on.
//
// DecodedPage is decoded once per page and feeds every analysis step: the blank test and the
// code and roll-number readers read its grey plane through GreyView, the preview is made from
// its colour image. It owns its pixels; views borrow them and must not outlive it. Nothing
// here is shared between threads.
#pragma once

#include <vips/vips8>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/image_geometry.h"
#include "core/result.h"

namespace qv {

// Largest image the station decodes, in pixels; bigger ones are refused from their header,
// before any decoding. The limit bounds what one page holds while it is analysed (its colour
// copy, its grey plane and the code reader's working copies, some 9 bytes a pixel at the
// peak): under 1 GB at the limit. A well-compressed file far smaller than that (a 600 KB PNG
// of 14000 x 14000 white pixels) would otherwise take gigabytes.
inline constexpr std::uint64_t kMaxPagePixels = 100'000'000;

// Non-owning view of 8-bit grey pixels, rows `stride` bytes apart.
struct GreyView {
  const std::uint8_t* data = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;

  std::uint8_t at(std::uint32_t x, std::uint32_t y) const { return data[y * stride + x]; }
  // The first `rows` rows (all of them when `rows` is larger).
  GreyView top(std::uint32_t rows) const;
};

// An owned grey image, for resized copies and crops.
struct GreyImage {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  GreyView view() const { return {pixels.data(), width, height, width}; }
};

class DecodedPage {
 public:
  // Opens the file, recognises its format from its content and decodes it into memory.
  // Fails with the file system's or the decoder's message, or when the image has more than
  // kMaxPagePixels pixels.
  static Result<DecodedPage> decode_file(const std::filesystem::path& path);
  // Takes an image already in memory (any format vips can convert to 8-bit sRGB or grey).
  static Result<DecodedPage> from_image(vips::VImage image);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  // Luma of every pixel (Rec. 709 weights), 8 bits.
  GreyView grey() const { return grey_.view(); }
  // 8-bit sRGB (3 bands) or grey (1 band), without alpha.
  const vips::VImage& colour() const { return colour_; }

 private:
  DecodedPage() = default;
  // Converts and decodes `image` into memory; throws vips::VError.
  void load(vips::VImage image);
  vips::VImage colour_;
  GreyImage grey_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

// Starts libvips once for the process; safe to call from any thread, any number of times.
void ensure_vips_started();

// `image` scaled down to exactly `size` with bilinear (triangle) resampling.
vips::VImage scale_bilinear(const vips::VImage& image, Size size);

// `view` resized to `size` with bilinear (triangle) resampling.
GreyImage resize_grey(const GreyView& view, Size size);

// The rectangle of `view` as an owned image.
GreyImage crop_grey(const GreyView& view, std::uint32_t left, std::uint32_t top,
                    std::uint32_t width, std::uint32_t height);

// Wraps `view` as a vips image that borrows its pixels (no copy).
vips::VImage vips_from_grey(const GreyView& view);

// The message vips left for the last failure on this thread, and clears it.
std::string take_vips_error();

}  // namespace qv
