#include "imaging/page_jpeg.h"

#include <algorithm>
#include <memory>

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
    auto jpeg = encode_rgb_jpeg(image, quality);
    if (!jpeg) return jpeg.error();
    return PageJpeg{std::move(*jpeg), size};
  } catch (const vips::VError& e) {
    return Error(vips_cause(e));
  }
}

Result<std::string> encode_rgb_jpeg(const vips::VImage& image, int quality) {
  try {
    const vips::VImage rgb = to_rgb8(image);
    std::size_t bytes = 0;
    // The whole image in memory once, for the encoder.
    std::unique_ptr<void, decltype(&g_free)> pixels(rgb.write_to_memory(&bytes), &g_free);
    const Size size{static_cast<std::uint32_t>(rgb.width()),
                    static_cast<std::uint32_t>(rgb.height())};
    return encode_jpeg(static_cast<const std::uint8_t*>(pixels.get()), size,
                       std::size_t{size.width} * 3, 3, quality);
  } catch (const vips::VError& e) {
    return Error(vips_cause(e));
  }
}

}  // namespace qv
