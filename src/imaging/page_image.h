// The decoded page photograph and the grey views the readers work on.
//
// DecodedPage is decoded once per page and feeds every analysis step: the blank test and the
// code and roll-number readers read its grey plane through GreyView, the preview is made from
// its colour image. It holds its pixels (in buffers the decoding thread takes back for its
// next page once the page and every image made from its colour are gone); views borrow them
// and must not outlive it. Nothing here is shared between threads.
#pragma once

#include <vips/vips8>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/image_geometry.h"
#include "core/result.h"
#include "imaging/page_file.h"
#include "imaging/pixel_buffer.h"
#include "imaging/resample.h"
#include "imaging/vips_start.h"

namespace qv {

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
  // Reads the file once, recognises its format from its content and decodes it into memory
  // (page_file.h). Fails with "failed to decode image {path}" and the file system's or the
  // decoder's message, or kNotAPageImage, as cause; or, from the header alone, when the
  // image has more than kMaxPagePixels pixels.
  static Result<DecodedPage> decode_file(const std::filesystem::path& path);
  // The same on the file's content, already read (`path` names it in errors).
  static Result<DecodedPage> decode_bytes(const std::filesystem::path& path, std::string bytes);
  // Takes an image already in memory (any format vips can convert to 8-bit sRGB or grey).
  static Result<DecodedPage> from_image(vips::VImage image);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  // Luma of every pixel (Rec. 709 weights), 8 bits.
  GreyView grey() const { return grey_; }
  // 8-bit sRGB (3 bands) or grey (1 band), without alpha.
  const vips::VImage& colour() const { return colour_; }

 private:
  DecodedPage() = default;
  static Result<DecodedPage> decode_opened(const std::filesystem::path& path,
                                           Result<PageFile> file);
  // Converts and decodes `image` into memory unless `packed_8bit` says it already is;
  // throws vips::VError.
  void load(vips::VImage image, bool packed_8bit);
  vips::VImage colour_;
  std::shared_ptr<PixelBuffer> grey_pixels_;  // unless grey_ is colour_ itself
  GreyView grey_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

// `view` resized to `size` with bilinear (triangle) resampling.
GreyImage resize_grey(const GreyView& view, Size size);

// The rectangle of `view` as an owned image.
GreyImage crop_grey(const GreyView& view, std::uint32_t left, std::uint32_t top,
                    std::uint32_t width, std::uint32_t height);

// Wraps `view` as a vips image that borrows its pixels (no copy).
vips::VImage vips_from_grey(const GreyView& view);

}  // namespace qv
