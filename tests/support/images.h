// Test images made by independent tools (ImageMagick, zint, libvips) and read back.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "imaging/page_image.h"
#include "support/process.h"

namespace qv::test {

// A font that ImageMagick can draw text with.
inline constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// The environment ImageMagick's programs run with in tests: on one thread, since how its noise
// and some of its sums come out depends on how many threads share the work.
ProcessOptions::Env magick_env();

// Runs ImageMagick's convert with `args` (in magick_env()); fails the test when it does not
// exit 0.
void magick(const std::vector<std::string>& args);

// Writes a barcode made by zint (`symbology` as zint's -b value) to `png`.
void zint(const std::string& symbology, const std::string& data, const std::filesystem::path& png,
          int scale = 4);

// A white page of `width` x `height` with `stamp` composited at (x, y), saved as `out`.
void page_with_stamp(const std::filesystem::path& stamp, int width, int height, int x, int y,
                     const std::filesystem::path& out);

// Decodes a file the way the station does; fails the test on error.
DecodedPage decode(const std::filesystem::path& file);

// The bytes of `image`'s pixels, as libvips lays them out in memory.
std::string pixels_of(const vips::VImage& image);

// Width and height of an image file as libvips reads them.
Size image_size(const std::filesystem::path& file);

// The pixels of a data URL's image: its bytes decoded from Base64.
std::string data_url_bytes(const std::string& url);

}  // namespace qv::test
