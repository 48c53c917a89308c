// Page images encoded as JPEG: what the booklet PDF holds of each page, and the preview.
#pragma once

#include <cstdint>
#include <string>

#include "core/image_geometry.h"
#include "core/result.h"
#include "imaging/page_file.h"

namespace qv {

struct PageJpeg {
  std::string jpeg;
  Size size;
};

// `file` shrunk with Lanczos3 to fit inside `long_edge` x `long_edge` when its longer side is
// longer (never enlarged; sides as fit_inside gives them), made 8-bit RGB (grey spread over
// the three channels, alpha dropped) and encoded as JPEG at `quality` without metadata.
// A JPEG is decoded at a reduced DCT scale when one is still at least that size, then resized.
// A YCbCr or grey JPEG goes plane by plane: its planes as stored, each resized by
// resize_plane_lanczos3, encoded from planes (no chroma upsampling, no RGB on the way).
// Fails with the decoder's or encoder's message.
Result<PageJpeg> encode_page_jpeg(const PageFile& file, std::uint32_t long_edge, int quality);

// `image` made 8-bit RGB (as above) and encoded at `quality` without metadata, by TurboJPEG.
// Fails with the decoder's message when `image` still has to be decoded, or the encoder's.
Result<std::string> encode_rgb_jpeg(const vips::VImage& image, int quality);

}  // namespace qv
