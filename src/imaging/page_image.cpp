/*
 * Turns an encoded page, or an image already in memory, into a colour image plus an 8-bit grey
 * plane, and provides grey crops, resizes and vips wrapping. The file and byte entry points share
 * one path that checks the opened file, refuses oversized ones, decodes and then loads; an
 * in-memory image goes straight to loading. Loading puts the colour pixels in memory first,
 * because the grey plane is either those same pixels or is computed from them.
 */
#include "imaging/page_image.h"

#include <algorithm>
#include <future>
#include <string>
#include <system_error>

#include "imaging/page_file.h"

namespace qv {

namespace {

// Luma with the Rec. 709 weights (0.2126, 0.7152, 0.0722 in 16-bit fixed point, summing to
// 65536), rounded, of `n` packed 8-bit RGB pixels.
void luma_of(const std::uint8_t* rgb, std::size_t n, std::uint8_t* grey) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = rgb + 3 * i;
    // Adding 32768, half of 65536, makes the shift round to nearest: pure red (255, 0, 0) gives
    // 3585683 >> 16 = 54, and white stays 255.
    grey[i] =
        static_cast<std::uint8_t>((13933u * p[0] + 46871u * p[1] + 4732u * p[2] + 32768u) >> 16);
  }
}

// luma_of over `n` pixels, the second half on another thread for a large image: the pass
// costs about a quarter of the decode before it.
void luma_of_in_halves(const std::uint8_t* rgb, std::size_t n, std::uint8_t* grey) {
  constexpr std::size_t kSplitFrom = 1'000'000;
  const std::size_t half = n / 2;
  std::future<void> second;
  if (n >= kSplitFrom) {
    try {
      // The halves write disjoint ranges, so they need no lock; an odd `n` leaves the extra pixel
      // to the second.
      second =
          std::async(std::launch::async, [=] { luma_of(rgb + 3 * half, n - half, grey + half); });
    } catch (const std::system_error&) {
      // No second thread: this one does both halves.
    }
  }
  // The future is invalid both for a small image and when no thread could be started.
  if (!second.valid()) return luma_of(rgb, n, grey);
  luma_of(rgb, half, grey);
  // Waits for the other half, so `grey` is complete on return.
  second.get();
}

}  // namespace

GreyView GreyView::top(std::uint32_t rows) const {
  GreyView v = *this;
  v.height = std::min(rows, height);
  return v;
}

Result<DecodedPage> DecodedPage::decode_file(const std::filesystem::path& path) {
  return decode_opened(path, PageFile::open(path));
}

Result<DecodedPage> DecodedPage::decode_bytes(const std::filesystem::path& path,
                                              std::string bytes) {
  return decode_opened(path, PageFile::from_bytes(std::move(bytes)));
}

Result<DecodedPage> DecodedPage::decode_opened(const std::filesystem::path& path,
                                               Result<PageFile> file) {
  const std::string failed = "failed to decode image " + path.string();
  if (!file) return Error(failed, file.error().message);
  if (auto refusal = file->too_large()) return Error("image " + path.string() + " " + *refusal);
  auto decoded = file->decode();
  if (!decoded) return Error(failed, decoded.error().message);
  // A libvips image may decode only while load evaluates it, so damaged data can still throw here
  // after decode succeeded.
  try {
    DecodedPage page;
    page.load(std::move(decoded->image), decoded->packed_8bit);
    return page;
  } catch (const vips::VError& e) {
    return Error(failed, vips_cause(e));
  }
}

Result<DecodedPage> DecodedPage::from_image(vips::VImage image) {
  ensure_vips_started();
  try {
    DecodedPage page;
    page.load(std::move(image), false);
    return page;
  } catch (const vips::VError& e) {
    return Error("failed to decode image", vips_cause(e));
  }
}

void DecodedPage::load(vips::VImage image, bool packed_8bit) {
  // copy_memory runs the pending conversion and leaves packed rows that data() can point into.
  colour_ = packed_8bit ? std::move(image) : to_colour8(std::move(image)).copy_memory();
  width_ = static_cast<std::uint32_t>(colour_.width());
  height_ = static_cast<std::uint32_t>(colour_.height());
  const auto* pixels = static_cast<const std::uint8_t*>(colour_.data());
  // For one band this view is final and borrows the colour pixels; for three, only its data
  // pointer is replaced below, the sizes and stride still holding.
  grey_ = {pixels, width_, height_, width_};
  if (colour_.bands() == 1) return;
  const std::size_t n = std::size_t{width_} * height_;
  grey_pixels_ = lease_pixels(n);
  luma_of_in_halves(pixels, n, grey_pixels_->data());
  grey_.data = grey_pixels_->data();
}

vips::VImage vips_from_grey(const GreyView& view) {
  ensure_vips_started();
  if (view.stride == view.width) {
    return vips::VImage::new_from_memory(
        const_cast<std::uint8_t*>(view.data), std::size_t{view.width} * view.height,
        static_cast<int>(view.width), static_cast<int>(view.height), 1, VIPS_FORMAT_UCHAR);
  }
  // Rows with padding: copy them together first.
  GreyImage packed = crop_grey(view, 0, 0, view.width, view.height);
  // `packed` dies on return, so the image needs its own copy of the pixels.
  return vips::VImage::new_from_memory(packed.pixels.data(), packed.pixels.size(),
                                       static_cast<int>(packed.width),
                                       static_cast<int>(packed.height), 1, VIPS_FORMAT_UCHAR)
      .copy_memory();
}

GreyImage resize_grey(const GreyView& view, Size size) {
  vips::VImage out = scale_bilinear(vips_from_grey(view), size);
  GreyImage result;
  result.width = size.width;
  result.height = size.height;
  std::size_t bytes = 0;
  void* mem = out.write_to_memory(&bytes);
  const auto* p = static_cast<const std::uint8_t*>(mem);
  result.pixels.assign(p, p + bytes);
  // write_to_memory hands over a GLib allocation, released once its bytes are copied.
  g_free(mem);
  return result;
}

GreyImage crop_grey(const GreyView& view, std::uint32_t left, std::uint32_t top,
                    std::uint32_t width, std::uint32_t height) {
  GreyImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t{width} * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    // The rectangle must lie inside `view`, as nothing clamps it. With stride 100, left 10 and top
    // 2, the first row starts at byte 210.
    const std::uint8_t* row = view.data + (top + y) * view.stride + left;
    std::copy(row, row + width, out.pixels.begin() + std::size_t{y} * width);
  }
  return out;
}

}  // namespace qv
