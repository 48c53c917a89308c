// Lanczos3 (and a triangle) on one 8-bit plane (a grey image, or the luma or a chroma plane of a JPEG), in
// fixed point and SIMD: libvips 8.14 takes several times longer than decoding the page for the
// same resize, and a booklet's commit resizes every page.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/image_geometry.h"

namespace qv {

// 8-bit samples, rows `stride` bytes apart.
struct PlaneView {
  const std::uint8_t* data = nullptr;
  Size size;
  std::size_t stride = 0;
};

struct MutablePlane {
  std::uint8_t* data = nullptr;
  Size size;
  std::size_t stride = 0;
};

// `from` resized to `to.size` (either way on each axis) with Lanczos3: output sample x sits at
// input position (x + 0.5) * in / out - 0.5 and sums the input samples within three input
// samples of it (three output samples when shrinking), the plane extended by copies of its edge
// samples. Vertically first, then horizontally, a row at a time; weights in 14-bit fixed point,
// rounded to 8 bits after each pass.
void resize_plane_lanczos3(const PlaneView& from, const MutablePlane& to);

// The same with a triangle (bilinear) kernel: when shrinking, each output sample weighs every
// input sample under it, as a triangle as wide as the shrink.
void resize_plane_triangle(const PlaneView& from, const MutablePlane& to);

}  // namespace qv
