// JPEG through TurboJPEG: the fast path for the station's most common page format.
//
// Decoding runs the same libjpeg-turbo code with the same settings as libvips' JPEG loader
// (accurate integer IDCT, smooth chroma upsampling), so a full-size decode gives exactly the
// pixels libvips would. Only what TurboJPEG decodes to those same pixels comes here:
// 8-bit YCbCr, RGB and grey images; CMYK and YCCK go through libvips.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/image_geometry.h"
#include "core/result.h"
#include "imaging/pixel_buffer.h"
#include "imaging/plane_resize.h"

namespace qv {

struct JpegHeader {
  Size size;
  bool grey = false;       // one channel
  bool supported = false;  // decodes here exactly as libvips would
  bool planar = false;     // YCbCr or grey: its planes can be taken as they are stored
  int subsampling = 0;     // TurboJPEG's TJSAMP_ value
};

// The header of the JPEG in `bytes`, or nothing when TurboJPEG cannot read one.
std::optional<JpegHeader> read_jpeg_header(std::string_view bytes);

// Decoded pixels in a leased buffer: 8-bit grey or RGB, rows packed.
struct JpegPixels {
  std::shared_ptr<PixelBuffer> buffer;
  Size size;
  int bands = 0;
};

// Decodes `bytes` (a supported JPEG) at the smallest of the scales 1/8, 1/4 and 1/2 whose
// sides are at least `at_least`; at full size when `at_least` is empty or none is that large. Any
// complaint of the decoder, a warning included, is an error: libvips then decides.
Result<JpegPixels> decode_jpeg(std::string_view bytes, const JpegHeader& header,
                               Size at_least = {});

// The planes of a JPEG as stored, before chroma upsampling and colour conversion: one (grey)
// or three (Y, Cb, Cr), in one leased buffer. Each plane's size is the part the image covers
// (the luma plane the image's size, a chroma plane that divided by its subsampling, rounded
// up); its rows are laid out `stride` bytes apart in `rows` rows, padded to whole sampling
// units as libjpeg-turbo works on them.
struct JpegPlanes {
  std::shared_ptr<PixelBuffer> buffer;
  Size size;  // of the image
  int count = 0;
  std::array<MutablePlane, 3> planes;
  std::array<std::uint32_t, 3> rows = {};
};

// Decodes `bytes` (a planar JPEG) into its planes, at the scale decode_jpeg would pick for
// `at_least`. Any complaint of the decoder is an error, as there.
Result<JpegPlanes> decode_jpeg_planes(std::string_view bytes, const JpegHeader& header,
                                      Size at_least = {});

// Room for a colour image of `size` as the three planes the encoder below takes at `quality`.
JpegPlanes colour_planes_for(Size size, int quality);

// `planes` (from colour_planes_for, each plane's size filled) as a baseline JPEG at `quality`,
// without metadata. The padding of each plane is first filled with copies of its edge.
Result<std::string> encode_jpeg_planes(const JpegPlanes& planes, int quality);

// `pixels` (8-bit RGB or grey, rows `stride` bytes apart) as a baseline JPEG at `quality`,
// without metadata, chroma halved both ways below quality 90 as libvips' encoder does.
Result<std::string> encode_jpeg(const std::uint8_t* pixels, Size size, std::size_t stride,
                                int bands, int quality);

}  // namespace qv
