// Resizing and colour conversion of decoded page images, with libvips.
#pragma once

#include <vips/vips8>

#include "core/image_geometry.h"

namespace qv {

// Any decoded image as 8-bit sRGB (3 bands) or grey (1 band), without alpha.
vips::VImage to_colour8(vips::VImage image);

// Any decoded image as 8-bit sRGB with exactly three bands: grey is spread over the three
// channels, alpha and other extra bands are dropped.
vips::VImage to_rgb8(vips::VImage image);

// `image` resized to exactly `size` with Lanczos3, every output pixel a sum over the input
// pixels (no box pre-shrink).
vips::VImage resize_lanczos3(const vips::VImage& image, Size size);

// `image` scaled down to exactly `size` with bilinear (triangle) resampling.
vips::VImage scale_bilinear(const vips::VImage& image, Size size);

}  // namespace qv
