// The code search on pages made by zint and ImageMagick.

#include "barcode/code_reader.h"

#include <gtest/gtest.h>

#include "support/images.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

TEST(DetectCode, EverySearchedSymbologyWithItsType) {
  test::TempDir dir;
  const struct {
    const char* name;
    const char* zint_type;
    const char* data;
    const char* text;
    const char* type;
  } cases[] = {
      {"QR Code", "58", "https://exam.example/b/123", "https://exam.example/b/123", "qr"},
      {"Code 128", "20", "BK-2026-0042", "BK-2026-0042", "barcode"},
      {"Code 39", "8", "CODE39-77", "CODE39-77", "barcode"},
      {"Code 93", "25", "CODE93X", "CODE93X", "barcode"},
      {"Codabar", "18", "A123456B", "123456", "barcode"},
      {"ITF", "3", "12345678", "12345678", "barcode"},
      {"EAN-13", "13", "590123412345", "5901234123457", "barcode"},
      {"EAN-8", "13", "9638507", "96385074", "barcode"},
      {"text padded with blanks is trimmed", "20", "  PAD-1  ", "PAD-1", "barcode"},
  };
  for (const auto& c : cases) {
    const fs::path code = dir / "code.png", page = dir / "page.png";
    test::zint(c.zint_type, c.data, code);
    test::page_with_stamp(code, 1400, 1000, 150, 120, page);
    auto found = detect_code(test::decode(page).grey());
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(found->text, c.text) << c.name;
    EXPECT_EQ(found->type, c.type) << c.name;
  }
}

TEST(DetectCode, FindsNothingWhereThereIsNothingToRead) {
  test::TempDir dir;
  const struct {
    const char* name;
    const char* zint_type;  // empty: no code at all
    const char* data;
  } cases[] = {
      {"blank page", "", ""},
      {"QR code of spaces", "58", "    "},
      {"Code 128 of spaces", "20", "   "},
      {"Data Matrix is not searched", "71", "DM-123456"},
      {"PDF417 is not searched", "55", "PDF-123456"},
  };
  for (const auto& c : cases) {
    const fs::path page = dir / "page.png";
    if (*c.zint_type) {
      test::zint(c.zint_type, c.data, dir / "code.png");
      test::page_with_stamp(dir / "code.png", 1400, 1000, 150, 120, page);
    } else {
      test::magick({"-size", "1400x1000", "xc:white", page.string()});
    }
    EXPECT_FALSE(detect_code(test::decode(page).grey())) << c.name;
  }
}

// A QR code whose dark modules are printed as a fine 50 % dither: at full resolution the
// decoder sees texture, scaled down by half it sees grey modules it can read.
fs::path dithered_qr_page(const test::TempDir& dir, const std::string& name, int width, int height,
                          int y) {
  const fs::path qr = dir / "qr.png", dithered = dir / "dithered.png", page = dir / name;
  test::zint("58", "DOWNSCALE-ONLY", qr, 20);
  const Size size = test::image_size(qr);
  const std::string side = std::to_string(size.width) + "x" + std::to_string(size.height);
  test::magick({qr.string(), "(", "-size", side, "pattern:gray50", ")", "-compose", "lighten",
                "-composite", "-colorspace", "Gray", dithered.string()});
  test::magick({"-size", std::to_string(width) + "x" + std::to_string(height), "xc:white",
                dithered.string(), "-geometry", "+100+" + std::to_string(y), "-composite",
                "-colorspace", "Gray", page.string()});
  return page;
}

TEST(DetectCode, DownscaledViewOnlyForPagesWiderThan1800) {
  test::TempDir dir;
  // Wide page, code below the top strip: only the downscaled view can read it.
  const DecodedPage wide = test::decode(dithered_qr_page(dir, "wide.png", 3600, 2700, 1400));
  ASSERT_FALSE(decode_view(wide.grey())) << "the fixture must defeat the full-size view";
  auto found = detect_code(wide.grey());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->text, "DOWNSCALE-ONLY");
  EXPECT_EQ(found->type, "qr");

  // A page 1700 wide gets no downscaled attempt, though a half-size copy would be readable.
  const DecodedPage narrow = test::decode(dithered_qr_page(dir, "narrow.png", 1700, 1500, 600));
  EXPECT_FALSE(detect_code(narrow.grey()));
  const GreyImage half = resize_grey(narrow.grey(), {850, 750});
  EXPECT_TRUE(decode_view(half.view())) << "the fixture is readable when scaled down";
}

TEST(DetectCode, PageWithQrCode128AndCode39AtFullResolution) {
  // Several linear codes and a QR code on one full-size photograph, read with try-harder:
  // this combination once made the decoder library abort the whole process.
  test::TempDir dir;
  test::zint("58", "QR-MULTI", dir / "qr.png", 8);
  test::zint("20", "C128-MULTI", dir / "c128.png", 4);
  test::zint("8", "C39-MULTI", dir / "c39.png", 4);
  test::magick({"-size",     "4000x3000",  "xc:white",   (dir / "qr.png").string(),
                "-geometry", "+3000+200",  "-composite", (dir / "c128.png").string(),
                "-geometry", "+300+300",   "-composite", (dir / "c39.png").string(),
                "-geometry", "+300+1800",  "-composite", "-seed",
                "7",         "-attenuate", "0.3",        "+noise",
                "Gaussian",  "-quality",   "90",         (dir / "multi.jpg").string()});
  auto found = detect_code(test::decode(dir / "multi.jpg").grey());
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->text == "QR-MULTI" || found->text == "C128-MULTI" ||
              found->text == "C39-MULTI")
      << found->text;
}

}  // namespace
}  // namespace qv
