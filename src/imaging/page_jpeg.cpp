#include "imaging/page_jpeg.h"

#include <algorithm>

#include "imaging/resample.h"
#include "imaging/turbo_jpeg.h"
#include "imaging/vips_start.h"

namespace qv {

Result<PageJpeg> encode_page_jpeg(const PageFile& file, std::uint32_t long_edge, int quality) {
  const Size source = file.size();
  const bool shrink = std::max(source.width, source.height) > long_edge;
  const Size size = shrink ? fit_inside(source.width, source.height, long_edge, long_edge) : source;
  auto decoded = file.decode(shrink ? size : Size{});
  if (!decoded) return decoded.error();
  try {
    vips::VImage image = decoded->image;
    if (std::uint32_t(image.width()) != size.width ||
        std::uint32_t(image.height()) != size.height) {
      image = resize_lanczos3(image, size);
    }
    image = to_rgb8(std::move(image));
    std::size_t bytes = 0;
    // The whole page in memory once, for the encoder.
    std::unique_ptr<void, decltype(&g_free)> pixels(image.write_to_memory(&bytes), &g_free);
    auto jpeg = encode_jpeg(static_cast<const std::uint8_t*>(pixels.get()), size,
                            std::size_t{size.width} * 3, 3, quality);
    if (!jpeg) return jpeg.error();
    return PageJpeg{std::move(*jpeg), size};
  } catch (const vips::VError& e) {
    return Error(vips_cause(e));
  }
}

}  // namespace qv
