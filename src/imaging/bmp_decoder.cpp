#include "imaging/bmp_decoder.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qv {

namespace {

std::uint32_t u32_at(std::string_view b, std::size_t at) {
  return std::uint32_t{static_cast<std::uint8_t>(b[at])} |
         std::uint32_t{static_cast<std::uint8_t>(b[at + 1])} << 8 |
         std::uint32_t{static_cast<std::uint8_t>(b[at + 2])} << 16 |
         std::uint32_t{static_cast<std::uint8_t>(b[at + 3])} << 24;
}

std::uint16_t u16_at(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) |
                                    static_cast<std::uint8_t>(b[at + 1]) << 8);
}

constexpr std::size_t kFileHeader = 14;

// Takes the loader's GError as a message and frees it.
std::string take_message(GError* error, const char* otherwise) {
  if (!error) return otherwise;
  std::string text = error->message;
  g_error_free(error);
  return text;
}

struct LoaderUnref {
  void operator()(GdkPixbufLoader* loader) const { g_object_unref(loader); }
};

// The rows the loader reported as decoded, so that an image whose data ends early (an RLE
// stream without its end, cut off) is told from a whole one.
struct RowsDone {
  std::vector<bool> done;
  static void on_area(GdkPixbufLoader*, gint, gint y, gint, gint height, gpointer self) {
    auto& rows = static_cast<RowsDone*>(self)->done;
    const auto from = static_cast<std::size_t>(std::max(y, 0));
    const auto end = std::max<std::int64_t>(std::int64_t{y} + height, 0);
    const auto to = std::min(rows.size(), static_cast<std::size_t>(end));
    for (std::size_t r = from; r < to; ++r) rows[r] = true;
  }
  std::size_t count() const {
    return static_cast<std::size_t>(std::count(done.begin(), done.end(), true));
  }
};

// What the header says, checked field by field.
struct Layout {
  Size size;
  std::uint32_t offset = 0;
  std::uint64_t uncompressed_end = 0;  // where uncompressed rows end; 0 when compressed
};

Result<Layout> read_layout(std::string_view bytes) {
  if (bytes.size() < kFileHeader + 4 || bytes.substr(0, 2) != "BM") {
    return Error("BMP header is cut off");
  }
  // The header sizes gdk-pixbuf reads: OS/2 1.x (12), Windows 3 (40), with bit masks (52, 56),
  // OS/2 2.x (64), Windows 95 (108) and 98 (124). Fields are where gdk-pixbuf takes them.
  const std::uint32_t header = u32_at(bytes, kFileHeader);
  switch (header) {
    case 12:
    case 40:
    case 52:
    case 56:
    case 64:
    case 108:
    case 124:
      break;
    default:
      return Error("BMP header has an unknown size (" + std::to_string(header) + ")");
  }
  if (bytes.size() < kFileHeader + header) return Error("BMP header is cut off");
  const bool os2 = header == 12;
  const std::int64_t width = os2 ? std::int64_t{static_cast<std::int16_t>(u16_at(bytes, 18))}
                                 : std::int64_t{static_cast<std::int32_t>(u32_at(bytes, 18))};
  std::int64_t height = os2 ? std::int64_t{static_cast<std::int16_t>(u16_at(bytes, 20))}
                            : std::int64_t{static_cast<std::int32_t>(u32_at(bytes, 22))};
  if (width <= 0 || height == 0 || height == INT32_MIN) {
    return Error("BMP header declares no image (" + std::to_string(width) + "x" +
                 std::to_string(height) + ")");
  }
  // A negative height is a top-down image of that many rows.
  if (height < 0) height = -height;
  Layout layout;
  layout.size = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  layout.offset = u32_at(bytes, 10);
  if (layout.offset < kFileHeader + header) {
    return Error("BMP pixel data offset " + std::to_string(layout.offset) +
                 " is inside the header");
  }
  if (layout.offset >= bytes.size()) {
    return Error("BMP pixel data offset " + std::to_string(layout.offset) +
                 " is past the end of the file");
  }
  const std::uint32_t bits = u16_at(bytes, os2 ? 24 : 28);
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
    return Error("BMP bit count " + std::to_string(bits) + " is none of 1, 4, 8, 16, 24, 32");
  }
  // gdk-pixbuf sizes its palette buffer from this count, taken as signed: a count over what
  // the bit count allows (or "negative") would have it ask for gigabytes.
  const std::uint32_t colours = os2 ? 0 : u32_at(bytes, 46);
  if (bits <= 8 && colours > (1u << bits)) {
    return Error("BMP palette of " + std::to_string(colours) + " colours is more than " +
                 std::to_string(1u << bits) + " at " + std::to_string(bits) + " bits a pixel");
  }
  const std::uint32_t compression = os2 ? 0 : u32_at(bytes, 30);
  if (compression == 0 || compression == 3) {  // BI_RGB, BI_BITFIELDS: rows as they are
    // Under 2^33 bytes a row and 2^31 rows: within 64 bits.
    const std::uint64_t row = (std::uint64_t(width) * bits + 31) / 32 * 4;
    layout.uncompressed_end = layout.offset + row * std::uint64_t(height);
  }
  return layout;
}

}  // namespace

Result<Size> read_bmp_size(std::string_view bytes) {
  auto layout = read_layout(bytes);
  if (!layout) return layout.error();
  return layout->size;
}

Result<BmpPixels> decode_bmp(std::string_view bytes, Size size) {
  auto layout = read_layout(bytes);
  if (!layout) return layout.error();
  if (layout->size != size) return Error("BMP header declares another size than was read before");
  // Uncompressed rows must all be in the file: gdk-pixbuf would leave the missing ones as the
  // allocator gave them.
  if (layout->uncompressed_end > bytes.size()) {
    return Error("BMP pixel data is cut off: " + std::to_string(bytes.size() - layout->offset) +
                 " bytes of " + std::to_string(layout->uncompressed_end - layout->offset));
  }
  RowsDone rows{std::vector<bool>(size.height, false)};  // outlives the loader that fills it
  GError* error = nullptr;
  std::unique_ptr<GdkPixbufLoader, LoaderUnref> loader(
      gdk_pixbuf_loader_new_with_type("bmp", &error));
  if (!loader) return Error("no BMP decoder", take_message(error, "gdk-pixbuf has no BMP loader"));
  g_signal_connect(loader.get(), "area-updated", G_CALLBACK(&RowsDone::on_area), &rows);
  // The loader takes at most 4 GiB a call; pages are far smaller, but the file is fed in
  // pieces all the same.
  constexpr std::size_t kPiece = std::size_t{1} << 24;
  bool written = true;
  for (std::size_t at = 0; written && at < bytes.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, bytes.size() - at);
    written = gdk_pixbuf_loader_write(
        loader.get(), reinterpret_cast<const guchar*>(bytes.data() + at), n, &error);
  }
  // Closed in any case; after a failed write its own complaint would only repeat.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &error : nullptr);
  if (!written || !closed) return Error(take_message(error, "BMP image could not be decoded"));

  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());  // the loader's
  if (!pixbuf) return Error("BMP image could not be decoded");
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || (channels != 3 && channels != 4) ||
      gdk_pixbuf_get_width(pixbuf) != static_cast<int>(size.width) ||
      gdk_pixbuf_get_height(pixbuf) != static_cast<int>(size.height)) {
    return Error("BMP image decoded to another size or layout than its header declares");
  }
  if (rows.count() != size.height) {
    return Error("BMP image data ends early: " + std::to_string(rows.count()) + " of " +
                 std::to_string(size.height) + " rows");
  }
  const std::size_t stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  const std::uint8_t* pixels = gdk_pixbuf_read_pixels(pixbuf);
  BmpPixels out;
  out.size = size;
  const std::size_t row = std::size_t{size.width} * 3;
  out.buffer = lease_pixels(row * size.height);
  for (std::uint32_t y = 0; y < size.height; ++y) {
    const std::uint8_t* in = pixels + y * stride;
    std::uint8_t* to = out.buffer->data() + y * row;
    if (channels == 3) {
      std::memcpy(to, in, row);
      continue;
    }
    for (std::uint32_t x = 0; x < size.width; ++x) std::memcpy(to + 3 * x, in + 4 * x, 3);
  }
  return out;
}

}  // namespace qv
