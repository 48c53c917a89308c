#include "imaging/page_file.h"

#include "core/read_file.h"
#include "imaging/bmp_decoder.h"
#include "imaging/vips_start.h"

namespace qv {

namespace {

bool starts_with(std::string_view bytes, std::string_view magic) {
  return bytes.substr(0, magic.size()) == magic;
}

// The libvips loader of `format` (JPEG, PNG or TIFF), reading `bytes` (which the image keeps
// alive).
vips::VImage load_with_vips(const std::shared_ptr<const std::string>& bytes, PageFormat format) {
  VipsBlob* blob = vips_blob_new(nullptr, bytes->data(), bytes->size());
  auto options = [] {
    return vips::VImage::option()
        ->set("access", VIPS_ACCESS_SEQUENTIAL)
        ->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
  };
  vips::VImage image;
  try {
    switch (format) {
      case PageFormat::kJpeg: image = vips::VImage::jpegload_buffer(blob, options()); break;
      case PageFormat::kPng: image = vips::VImage::pngload_buffer(blob, options()); break;
      case PageFormat::kTiff: image = vips::VImage::tiffload_buffer(blob, options()); break;
      case PageFormat::kBmp: throw vips::VError("BMP is decoded by gdk-pixbuf (bmp_decoder.h)");
    }
  } catch (...) {
    vips_area_unref(VIPS_AREA(blob));
    throw;
  }
  vips_area_unref(VIPS_AREA(blob));
  keep_alive_with(image, bytes);
  return image;
}

}  // namespace

std::optional<PageFormat> page_format_of(std::string_view bytes) {
  using namespace std::string_view_literals;
  if (starts_with(bytes, "\xff\xd8\xff"sv)) return PageFormat::kJpeg;
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n"sv)) return PageFormat::kPng;
  // Classic and BigTIFF, either byte order.
  for (auto magic : {"II*\0"sv, "MM\0*"sv, "II+\0"sv, "MM\0+"sv}) {
    if (starts_with(bytes, magic)) return PageFormat::kTiff;
  }
  if (starts_with(bytes, "BM"sv)) return PageFormat::kBmp;
  return std::nullopt;
}

Result<PageFile> PageFile::open(const std::filesystem::path& path) {
  // Read by hand rather than by name: vips would take a trailing "[...]" in a file name for
  // load options, and a file is read once however many decoders look at it.
  auto bytes = read_whole_file(path);
  if (!bytes) return Error(bytes.error().message);
  return from_bytes(std::move(*bytes));
}

Result<PageFile> PageFile::from_bytes(std::string bytes) {
  const auto format = page_format_of(bytes);
  if (!format) return Error(kNotAPageImage);
  ensure_vips_started();
  PageFile file;
  file.bytes_ = std::make_shared<const std::string>(std::move(bytes));
  file.format_ = *format;
  if (*format == PageFormat::kBmp) {
    auto size = read_bmp_size(*file.bytes_);
    if (!size) return size.error();
    file.size_ = *size;
    return file;
  }
  if (*format == PageFormat::kJpeg) {
    if (auto header = read_jpeg_header(*file.bytes_); header && header->supported) {
      file.jpeg_ = header;
      file.size_ = header->size;
      return file;
    }
  }
  try {
    file.loaded_ = load_with_vips(file.bytes_, *format);
  } catch (const vips::VError& e) {
    return Error(vips_cause(e));
  }
  file.size_ = {static_cast<std::uint32_t>(file.loaded_.width()),
                static_cast<std::uint32_t>(file.loaded_.height())};
  return file;
}

std::optional<std::string> PageFile::too_large() const {
  if (pixels() <= kMaxPagePixels) return std::nullopt;
  return "is too large: " + std::to_string(size_.width) + "x" + std::to_string(size_.height) +
         " pixels, the limit is " + std::to_string(kMaxPagePixels / 1'000'000) + " megapixels";
}

Result<PageImage> PageFile::decode(Size at_least) const {
  if (jpeg_) {
    auto pixels = decode_jpeg(*bytes_, *jpeg_, at_least);
    if (pixels) {
      PageImage out;
      out.image = vips::VImage::new_from_memory(
          pixels->buffer->data(),
          std::size_t{pixels->size.width} * pixels->size.height * pixels->bands,
          static_cast<int>(pixels->size.width), static_cast<int>(pixels->size.height),
          pixels->bands, VIPS_FORMAT_UCHAR);
      keep_alive_with(out.image, std::move(pixels->buffer));
      out.packed_8bit = true;
      return out;
    }
    // A warning TurboJPEG stops at may be one libvips lets pass (or a truncation it reports
    // in its own words): libvips decides.
  }
  if (format_ == PageFormat::kBmp) {
    // Never more than the limit, whoever asks: the header alone has been read so far.
    if (auto refusal = too_large()) return Error("image " + *refusal);
    auto pixels = decode_bmp(*bytes_, size_);
    if (!pixels) return pixels.error();
    PageImage out;
    out.image = vips::VImage::new_from_memory(
        pixels->buffer->data(), std::size_t{pixels->size.width} * pixels->size.height * 3,
        static_cast<int>(pixels->size.width), static_cast<int>(pixels->size.height), 3,
        VIPS_FORMAT_UCHAR);
    keep_alive_with(out.image, std::move(pixels->buffer));
    out.packed_8bit = true;
    return out;
  }
  try {
    return PageImage{jpeg_ ? load_with_vips(bytes_, format_) : loaded_, false};
  } catch (const vips::VError& e) {
    return Error(vips_cause(e));
  }
}

std::optional<JpegPlanes> PageFile::decode_planes(Size at_least) const {
  if (!jpeg_ || !jpeg_->planar) return std::nullopt;
  auto planes = decode_jpeg_planes(*bytes_, *jpeg_, at_least);
  if (!planes) return std::nullopt;
  return std::move(*planes);
}

}  // namespace qv
