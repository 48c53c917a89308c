#include "imaging/page_jpeg.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "imaging/plane_resize.h"
#include "imaging/resample.h"
#include "imaging/turbo_jpeg.h"
#include "imaging/vips_start.h"

namespace qv {

namespace {

// `from` resized plane by plane to an image of `size` and encoded: the luma and each chroma
// plane resized to its own size in the encoder's layout, so chroma is neither upsampled nor
// converted to RGB on the way; a grey image gets neutral chroma, as RGB with equal channels.
Result<std::string> encode_planes_resized(const JpegPlanes& from, Size size, int quality) {
  const JpegPlanes to = colour_planes_for(size, quality);
  for (int i = 0; i < to.count; ++i) {
    const MutablePlane& plane = to.planes[i];
    if (i < from.count) {
      const MutablePlane& source = from.planes[i];
      resize_plane_lanczos3({source.data, source.size, source.stride}, plane);
    } else {
      std::memset(plane.data, 128, plane.stride * to.rows[i]);
    }
  }
  return encode_jpeg_planes(to, quality);
}

}  // namespace

Result<PageJpeg> encode_page_jpeg(const PageFile& file, std::uint32_t long_edge, int quality) {
  const Size source = file.size();
  const bool shrink = std::max(source.width, source.height) > long_edge;
  const Size size = shrink ? fit_inside(source.width, source.height, long_edge, long_edge) : source;
  if (auto planes = file.decode_planes(shrink ? size : Size{})) {
    auto jpeg = encode_planes_resized(*planes, size, quality);
    if (!jpeg) return jpeg.error();
    return PageJpeg{std::move(*jpeg), size};
  }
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
