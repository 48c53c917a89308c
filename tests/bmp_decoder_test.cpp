// BMP pages through gdk-pixbuf: the BMP files ImageMagick writes give the pixels the `vips`
// program reads from them through ImageMagick, damaged files are refused with a cause, the
// size limit holds before any pixel is decoded, and ImageMagick's loaders stay shut.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "imaging/bmp_decoder.h"
#include "imaging/page_file.h"
#include "imaging/page_image.h"
#include "support/files.h"
#include "support/images.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The pixels of `file` as the vips program decodes it (ImageMagick's loader there), packed,
// with any alpha band dropped as the page analysis drops it.
std::string reference_rgb(const fs::path& file, const fs::path& scratch) {
  const fs::path raw = scratch / "pixels.raw";
  const auto bands =
      test::run("/usr/bin/vipsheader", {{"-f", "bands", file.string()}}, std::chrono::seconds(60));
  const auto saved = test::run("/usr/bin/vips", {{"rawsave", file.string(), raw.string()}},
                               std::chrono::seconds(60));
  EXPECT_EQ(saved.exit_code, 0) << saved.err;
  const std::string pixels = test::read_bytes(raw);
  if (std::stoi(bands.out) != 4) return pixels;
  std::string rgb;
  for (std::size_t i = 0; i + 4 <= pixels.size(); i += 4) rgb.append(pixels, i, 3);
  return rgb;
}

std::string u16(std::uint32_t v) {
  return {char(v & 0xff), char(v >> 8 & 0xff)};
}
std::string u32(std::uint32_t v) {
  return u16(v & 0xffff) + u16(v >> 16);
}

// A BMP with a 40-byte header: `declared` is the file size field (0: the real size),
// `offset` where the pixels start (0: right after header and palette).
std::string bmp(std::int32_t width, std::int32_t height, int bits, const std::string& pixels,
                const std::string& palette = {}, std::uint32_t compression = 0,
                std::uint32_t declared = 0, std::uint32_t offset = 0, std::uint32_t colours = 0) {
  const std::uint32_t start = 54 + static_cast<std::uint32_t>(palette.size());
  const std::uint32_t size = start + static_cast<std::uint32_t>(pixels.size());
  return "BM" + u32(declared ? declared : size) + u32(0) + u32(offset ? offset : start) + u32(40) +
         u32(std::uint32_t(width)) + u32(std::uint32_t(height)) + u16(1) + u16(bits) +
         u32(compression) + u32(0) + u32(2835) + u32(2835) + u32(colours) + u32(0) + palette +
         pixels;
}

// The two rows of a 2x2 24-bit image (BGR), bottom first, padded to four bytes: blue, red
// and white, black.
const std::string kRows = std::string("\xff\x00\x00\x00\x00\xff\x00\x00", 8) +
                          std::string("\xff\xff\xff\x00\x00\x00\x00\x00", 8);

std::string grey_palette(int n) {
  std::string p;
  for (int i = 0; i < n; ++i) p += std::string{char(i), char(i), char(i), 0};
  return p;
}

// Every kind of BMP ImageMagick writes, with an odd width so that rows are padded.
TEST(BmpPages, SamePixelsAsImageMagick) {
  test::TempDir dir;
  const struct {
    const char* name;
    std::vector<std::string> options;
    const char* format;
  } cases[] = {
      {"24-bit", {"-type", "TrueColor"}, "BMP3"},
      {"8-bit palette, RLE8", {"-colors", "200", "-type", "Palette"}, "BMP3"},
      {"8-bit palette, uncompressed",
       {"-colors", "200", "-type", "Palette", "-compress", "None"},
       "BMP3"},
      {"4-bit palette", {"-colors", "12", "-type", "Palette"}, "BMP3"},
      {"1-bit", {"-monochrome"}, "BMP3"},
      {"OS/2 24-bit", {}, "BMP2"},
      {"OS/2 8-bit palette", {"-colors", "200", "-type", "Palette"}, "BMP2"},
      {"V5 header 24-bit", {"-type", "TrueColor"}, "BMP"},
      {"V5 header 32-bit with alpha",
       {"-alpha", "on", "-channel", "A", "-evaluate", "set", "50%", "+channel"},
       "BMP"},
      {"V5 header 16-bit RGB565", {"-define", "bmp:subtype=RGB565"}, "BMP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / "page.bmp";
    std::vector<std::string> args = {
        "-size",      "333x251", "-seed", "17",    "plasma:tan-navy", "-font",  test::kFont,
        "-pointsize", "30",      "-fill", "black", "-annotate",       "+20+60", "Roll 2024CS-117"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(std::string(c.format) + ":" + file.string());
    test::magick(args);
    auto page = DecodedPage::decode_file(file);
    ASSERT_TRUE(page.ok()) << page.error().full_text();
    EXPECT_EQ(page->width(), 333u);
    EXPECT_EQ(page->height(), 251u);
    ASSERT_EQ(page->colour().bands(), 3);
    EXPECT_TRUE(test::pixels_of(page->colour()) == reference_rgb(file, dir.path()))
        << "pixels differ from ImageMagick's";
  }
}

// Files made by hand that decode: bottom-up and top-down rows, a size field that disagrees
// with the file (ImageMagick refuses these, and leaked while doing so).
TEST(BmpPages, SmallFilesDecode) {
  test::TempDir dir;
  std::string top_down_rows = kRows.substr(8) + kRows.substr(0, 8);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"bottom-up", bmp(2, 2, 24, kRows)},
      {"top-down", bmp(2, -2, 24, top_down_rows)},
      {"size field short", bmp(2, 2, 24, kRows, {}, 0, 54)},
      {"bytes after the end", bmp(2, 2, 24, kRows + std::string(16, '\0'), {}, 0, 70)},
  };
  // In RGB, top row first: white, black; blue, red.
  const std::string expected("\xff\xff\xff\x00\x00\x00\x00\x00\xff\xff\x00\x00", 12);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / "page.bmp";
    test::write_bytes(file, c.bytes);
    auto page = DecodedPage::decode_file(file);
    ASSERT_TRUE(page.ok()) << page.error().full_text();
    EXPECT_EQ(test::pixels_of(page->colour()), expected);
  }
}

// Damaged files: each refused with the station's message and a cause that says what is wrong.
TEST(BmpPages, DamagedFilesAreRefused) {
  test::TempDir dir;
  const std::string palette = grey_palette(256);
  const struct {
    const char* name;
    std::string bytes;
    const char* cause;
  } errors[] = {
      {"only the signature", "BM", "header is cut off"},
      {"info header cut off", bmp(2, 2, 24, kRows).substr(0, 30), "header is cut off"},
      {"unknown header size", "BM" + u32(80) + u32(0) + u32(54) + u32(99) + std::string(70, '\0'),
       "unknown size (99)"},
      {"zero width", bmp(0, 2, 24, kRows), "declares no image (0x2)"},
      {"negative width", bmp(-2, 2, 24, kRows), "declares no image (-2x2)"},
      {"zero height", bmp(2, 0, 24, kRows), "declares no image (2x0)"},
      {"lowest height", bmp(2, INT32_MIN, 24, kRows), "declares no image"},
      {"pixels before the header's end", bmp(2, 2, 24, kRows, {}, 0, 0, 20), "offset 20"},
      {"pixels past the end", bmp(2, 2, 24, kRows, {}, 0, 0, 100000), "offset 100000"},
      {"bit count 7", bmp(2, 2, 7, kRows), "bit count 7 is none of"},
      {"bit count 64", bmp(2, 2, 64, kRows), "bit count 64 is none of"},
      {"RLE8 at 24 bits", bmp(2, 2, 24, kRows, {}, 1), "bogus header"},
      {"JPEG inside", bmp(2, 2, 24, kRows, {}, 4), "bogus header"},
      {"top-down RLE8", bmp(4, -4, 8, std::string("\x04\x10\x00\x01", 4), palette, 1),
       "cannot be compressed"},
      {"palette over 8 bits", bmp(4, 4, 8, std::string(16, '\x10'), palette, 0, 0, 0, 70000),
       "palette of 70000 colours is more than 256 at 8 bits"},
      // gdk-pixbuf takes this count as -1 and would ask for a 4 GiB palette.
      {"palette of 2^32 - 1",
       bmp(8, 8, 4, std::string(40, '\x11'), palette.substr(0, 64), 2, 0, 0, 0xffffffff),
       "palette of 4294967295 colours is more than 16 at 4 bits"},
      {"rows cut off", bmp(64, 64, 24, std::string(64 * 192, '\x80')).substr(0, 600),
       "pixel data is cut off: 546 bytes of 12288"},
      {"a bit-field image cut off",
       bmp(64, 64, 32, std::string(64 * 256, '\x80'), {}, 3).substr(0, 600),
       "pixel data is cut off: 546 bytes of 16384"},
      {"RLE8 without its end", bmp(4, 4, 8, std::string("\x04\x10\x00\x00\x04\x10", 6), palette, 1),
       "ends early: 1 of 4 rows"},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.name);
    const fs::path file = dir / "page.bmp";
    test::write_bytes(file, e.bytes);
    auto page = DecodedPage::decode_file(file);
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error().message, "failed to decode image " + file.string());
    EXPECT_THAT(page.error().cause.value_or(""), HasSubstr(e.cause));
  }
}

// Sides over the page limit are refused from the header, by the door and by the decoder
// itself, before gdk-pixbuf sees a byte (it would allocate the whole image first).
TEST(BmpPages, HugeSidesRefusedFromTheHeader) {
  test::TempDir dir;
  const struct {
    const char* name;
    std::int32_t width, height;
    const char* refusal;
  } cases[] = {
      {"60000 x 60000", 60000, 60000, "is too large: 60000x60000 pixels"},
      {"rows over 32 bits", 0x7fffffff, 2, "is too large: 2147483647x2 pixels"},
      {"top-down 20000 x 20000", 20000, -20000, "is too large: 20000x20000 pixels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = bmp(c.width, c.height, 32, kRows);
    const fs::path file = dir / "page.bmp";
    test::write_bytes(file, bytes);
    auto page = DecodedPage::decode_file(file);
    ASSERT_FALSE(page.ok());
    EXPECT_THAT(page.error().message, HasSubstr(c.refusal));
    auto opened = PageFile::from_bytes(bytes);
    ASSERT_TRUE(opened.ok()) << opened.error().full_text();
    auto decoded = opened->decode();
    ASSERT_FALSE(decoded.ok());
    EXPECT_THAT(decoded.error().message, HasSubstr(c.refusal));
  }
}

// No BMP reaches ImageMagick, whichever way a file is opened in this process.
TEST(BmpPages, ImageMagickLoadersAreShut) {
  ensure_vips_started();
  test::TempDir dir;
  const fs::path file = dir / "page.bmp";
  test::write_bytes(file, bmp(2, 2, 24, kRows));
  EXPECT_THROW((void)vips::VImage::new_from_file(file.c_str()).width(), vips::VError);
  take_vips_error();
  const std::string bytes = test::read_bytes(file);
  VipsBlob* blob = vips_blob_new(nullptr, bytes.data(), bytes.size());
  EXPECT_THROW((void)vips::VImage::magickload_buffer(blob).width(), vips::VError);
  vips_area_unref(VIPS_AREA(blob));
  take_vips_error();
}

}  // namespace
}  // namespace qv
