// The one door for page files: a file read once into memory, recognised by its content and
// decoded by the decoder of its format only.
//
// Page formats are JPEG, PNG, TIFF and BMP, told apart by their first bytes, never by the
// file's name; anything else is refused before a decoder sees it. JPEG goes through TurboJPEG
// when it gives the same pixels as libvips (turbo_jpeg.h), BMP through gdk-pixbuf's BMP loader
// (bmp_decoder.h), everything else through the one libvips loader of its format.
#pragma once

#include <vips/vips8>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/image_geometry.h"
#include "core/result.h"
#include "imaging/turbo_jpeg.h"

namespace qv {

enum class PageFormat { kJpeg, kPng, kTiff, kBmp };

// The page format `bytes` begin with, if any.
std::optional<PageFormat> page_format_of(std::string_view bytes);

// Largest image the station decodes, in pixels; bigger ones are refused from their header,
// before any decoding. The limit bounds what one page holds while it is analysed (its colour
// copy, its grey plane and the code reader's working copies, some 9 bytes a pixel at the
// peak): under 1 GB at the limit. A well-compressed file far smaller than that (a 600 KB PNG
// of 14000 x 14000 white pixels) would otherwise take gigabytes.
inline constexpr std::uint64_t kMaxPagePixels = 100'000'000;

// Why a file that is none of the page formats is refused.
inline constexpr const char* kNotAPageImage = "not a page image (JPEG, PNG, TIFF or BMP expected)";

// What a decode gives: an 8-bit sRGB (3 bands) or grey (1 band) image packed in memory, or
// the loader's image as it comes (any bands, format and interpretation) to be converted.
struct PageImage {
  vips::VImage image;
  bool packed_8bit = false;
};

class PageFile {
 public:
  // Reads the file and its header. Fails with the file system's reason, with
  // kNotAPageImage, or with the decoder's message when even the header is unreadable.
  static Result<PageFile> open(const std::filesystem::path& path);
  // The same on bytes already in memory.
  static Result<PageFile> from_bytes(std::string bytes);

  PageFormat format() const { return format_; }
  // The size its header declares.
  Size size() const { return size_; }
  std::uint64_t pixels() const { return std::uint64_t{size_.width} * size_.height; }
  // "is too large: WxH pixels, the limit is 100 megapixels" when its header declares more
  // than kMaxPagePixels pixels: such a file is refused before any decoding.
  std::optional<std::string> too_large() const;

  // The whole image, once. With `at_least`, a JPEG may come decoded at a smaller scale
  // whose sides are still at least that large. An image from libvips decodes while it is
  // evaluated (a damaged file may throw vips::VError then) and keeps the bytes alive itself.
  Result<PageImage> decode(Size at_least = {}) const;
  // A YCbCr or grey JPEG's planes as stored (turbo_jpeg.h), at a scale as decode picks it;
  // nothing for other files or when the decoder complains (decode then has its say).
  std::optional<JpegPlanes> decode_planes(Size at_least = {}) const;

 private:
  PageFile() = default;
  std::shared_ptr<const std::string> bytes_;
  PageFormat format_ = PageFormat::kJpeg;
  Size size_;
  std::optional<JpegHeader> jpeg_;  // set when TurboJPEG decodes it
  vips::VImage loaded_;             // a PNG's, TIFF's or other JPEG's libvips image, header read
};

}  // namespace qv
