// BMP pages through gdk-pixbuf's BMP loader.
//
// libvips has no BMP loader of its own, and the ImageMagick loader it would use stays shut
// (vips_start.h): it leaks on some damaged files, and a station that reads bad files all day
// must not grow. gdk-pixbuf's loader is asked for by name ("bmp"), so no other format's code
// of gdk-pixbuf sees the bytes. The header is checked here before gdk-pixbuf sees anything,
// so a size over the page limit is refused before any image is allocated. Nothing here keeps
// state; any thread may call it.
#pragma once

#include <memory>
#include <string_view>

#include "core/image_geometry.h"
#include "core/result.h"
#include "imaging/pixel_buffer.h"

namespace qv {

// The size the BMP header at the start of `bytes` declares. Fails with a message naming the
// first field that is missing or out of range (truncated header, unknown header size, a side
// that is zero or negative, pixel data inside the header or past the end of the file).
Result<Size> read_bmp_size(std::string_view bytes);

// A decoded BMP: 8-bit RGB, rows packed, in a leased buffer.
struct BmpPixels {
  std::shared_ptr<PixelBuffer> buffer;
  Size size;
};

// Decodes the whole BMP in `bytes`, whose header declares `size` (from read_bmp_size). Any
// alpha is dropped, as the page analysis does with every other format. Fails when
// uncompressed rows are missing from the file, with gdk-pixbuf's message on a damaged file,
// and when compressed (RLE) data ends before the last row.
Result<BmpPixels> decode_bmp(std::string_view bytes, Size size);

}  // namespace qv
