// Sizes of resized images, shared by every place that scales a page.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace qv {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// A rectangle of pixels: `left`, `top` and the size.
struct PixelBox {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PixelBox&) const = default;
};

// `box` in the pixels of an image `sx` times as wide and `sy` times as high: the corner rounded
// down, the size up, so that the box still covers what it covered.
inline PixelBox scaled(const PixelBox& box, double sx, double sy) {
  return {static_cast<std::uint32_t>(box.left * sx), static_cast<std::uint32_t>(box.top * sy),
          static_cast<std::uint32_t>(std::ceil(box.width * sx)),
          static_cast<std::uint32_t>(std::ceil(box.height * sy))};
}

// The size of a `width` x `height` image scaled to fit inside `box_width` x `box_height`,
// keeping the aspect ratio: each side times the smaller of the two ratios, rounded to the
// nearest integer (halves away from zero), at least 1.
inline Size fit_inside(std::uint32_t width, std::uint32_t height, std::uint32_t box_width,
                       std::uint32_t box_height) {
  const double ratio = std::min(static_cast<double>(box_width) / width,
                                static_cast<double>(box_height) / height);
  auto side = [ratio](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(v * ratio)));
  };
  return {side(width), side(height)};
}

}  // namespace qv
