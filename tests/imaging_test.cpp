// The imaging room on files made by ImageMagick, checked against the `vips` program: the
// fast JPEG path gives libvips' own pixels, only page formats get through the door, the
// shared resizers agree with libvips, and a page's pixels stay its own while the thread
// reuses its buffers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "imaging/page_file.h"
#include "imaging/page_image.h"
#include "imaging/page_jpeg.h"
#include "imaging/plane_resize.h"
#include "output/pdf_writer.h"
#include "support/files.h"
#include "support/images.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Runs a program that must succeed.
void must_run(const std::string& program, const std::vector<std::string>& args) {
  const auto r = test::run(program, {args}, std::chrono::seconds(60));
  ASSERT_EQ(r.exit_code, 0) << program << ": " << r.err << r.out;
}

// The pixels of `file` as the vips program decodes them, packed.
std::string vips_pixels(const fs::path& file, const fs::path& scratch) {
  const fs::path raw = scratch / "pixels.raw";
  must_run("/usr/bin/vips", {"rawsave", file.string(), raw.string()});
  return test::read_bytes(raw);
}

// A textured photograph-like image (plasma with text), `size` "WxH", written as `out` with
// the further ImageMagick options `extra`.
void photo(const std::string& size, const fs::path& out, std::vector<std::string> extra) {
  std::vector<std::string> args = {"-size", size, "-seed", "17", "plasma:tan-navy", "-font",
                                   test::kFont, "-pointsize", "40", "-fill", "black",
                                   "-annotate", "+30+80", "Roll No 2024CS-117"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(out.string());
  test::magick(args);
}

TEST(FastJpeg, SamePixelsAsLibvips) {
  test::TempDir dir;
  const struct {
    const char* name;
    const char* size;
    std::vector<std::string> options;
    int bands;
  } cases[] = {
      {"baseline 4:2:0", "640x480", {"-sampling-factor", "2x2", "-quality", "90"}, 3},
      {"progressive", "640x480", {"-interlace", "Plane", "-quality", "85"}, 3},
      {"4:4:4", "640x480", {"-sampling-factor", "1x1", "-quality", "95"}, 3},
      {"4:2:2, odd size", "333x251", {"-sampling-factor", "2x1", "-quality", "80"}, 3},
      {"grey", "500x375", {"-colorspace", "Gray", "-quality", "90"}, 1},
      {"grey progressive", "500x375", {"-colorspace", "Gray", "-interlace", "JPEG"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / "photo.jpg";
    photo(c.size, file, c.options);
    auto opened = PageFile::open(file);
    ASSERT_TRUE(opened.ok()) << opened.error().full_text();
    auto decoded = opened->decode();
    ASSERT_TRUE(decoded.ok()) << decoded.error().full_text();
    EXPECT_TRUE(decoded->packed_8bit) << "not decoded by TurboJPEG";
    EXPECT_EQ(decoded->image.bands(), c.bands);
    const std::string reference = vips_pixels(file, dir.path());
    EXPECT_TRUE(test::pixels_of(decoded->image) == reference) << "pixels differ from libvips'";
    // The page analysis sees the same colour image.
    const DecodedPage page = test::decode(file);
    EXPECT_TRUE(test::pixels_of(page.colour()) == reference);
  }
}

// What TurboJPEG would decode differently from libvips goes through libvips.
TEST(FastJpeg, CmykGoesThroughLibvips) {
  test::TempDir dir;
  const fs::path file = dir / "cmyk.jpg";
  photo("400x300", file, {"-colorspace", "CMYK"});
  auto opened = PageFile::open(file);
  ASSERT_TRUE(opened.ok()) << opened.error().full_text();
  auto decoded = opened->decode();
  ASSERT_TRUE(decoded.ok()) << decoded.error().full_text();
  EXPECT_FALSE(decoded->packed_8bit);
  EXPECT_EQ(decoded->image.bands(), 4);
  const DecodedPage page = test::decode(file);
  EXPECT_EQ(page.colour().bands(), 3);
  EXPECT_EQ(page.width(), 400u);
}

// A one-page PDF (ImageMagick's policy here forbids writing PDF).
constexpr const char* kPdf =
    "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
    "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
    "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 300] >>\nendobj\n"
    "trailer\n<< /Root 1 0 R >>\n%%EOF\n";

// Files of other kinds under a page's name, made by ImageMagick or written by hand.
TEST(PageDoor, OnlyPageFormatsGetThrough) {
  test::TempDir dir;
  test::write_bytes(dir / "drawing.jpg",
                    "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
                    "width=\"400\" height=\"300\"><rect width=\"400\" height=\"300\" "
                    "fill=\"white\"/></svg>\n");
  test::write_bytes(dir / "program.jpg",
                    "%!PS-Adobe-3.0\n%%BoundingBox: 0 0 400 300\nnewpath 0 0 moveto 400 300 "
                    "lineto stroke showpage\n");
  test::write_bytes(dir / "document.jpg", kPdf);
  test::magick({"-size", "400x300", "xc:white", "GIF:" + (dir / "animation.jpg").string()});
  test::magick({"-size", "400x300", "xc:white", "PPM:" + (dir / "portable.jpg").string()});
  test::magick({"-size", "400x300", "xc:white", "WEBP:" + (dir / "web.png").string()});
  for (const char* name :
       {"drawing.jpg", "program.jpg", "document.jpg", "animation.jpg", "portable.jpg", "web.png"}) {
    SCOPED_TRACE(name);
    const fs::path file = dir / name;
    // Images the vips program (whose loaders are all open) reads by their content.
    if (std::string(name) != "program.jpg") {
      must_run("/usr/bin/vips", {"copy", file.string(), (dir / "readable.png").string()});
    }
    auto page = DecodedPage::decode_file(file);
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error().message, "failed to decode image " + file.string());
    EXPECT_EQ(page.error().cause, kNotAPageImage);
    auto encoded = encode_page(file, 2104, 78);
    ASSERT_FALSE(encoded.ok());
    EXPECT_EQ(encoded.error().message, "failed to open scan frame " + file.string());
    EXPECT_EQ(encoded.error().cause, kNotAPageImage);
  }
  // Every page format still gets through both, whatever the name says.
  photo("400x300", dir / "source.png", {});
  for (const char* kind : {"BMP3", "BMP", "TIFF", "PNG", "JPEG"}) {
    SCOPED_TRACE(kind);
    const fs::path file = dir / (std::string("page-") + kind + ".pdf");
    test::magick({(dir / "source.png").string(), std::string(kind) + ":" + file.string()});
    auto page = DecodedPage::decode_file(file);
    ASSERT_TRUE(page.ok()) << page.error().full_text();
    EXPECT_EQ(page->width(), 400u);
    auto encoded = encode_page(file, 2104, 78);
    ASSERT_TRUE(encoded.ok()) << encoded.error().full_text();
    EXPECT_EQ(encoded->width, 400u);
  }
}

// The loaders of other formats are shut for the whole process, not only for page files.
// (ImageMagick's, which libvips would take for BMP, too: bmp_decoder_test.cpp.)
TEST(PageDoor, OtherLoadersAreBlockedProcessWide) {
  ensure_vips_started();
  test::TempDir dir;
  test::write_bytes(dir / "a.pdf", kPdf);
  test::magick({"-size", "40x30", "xc:white", "GIF:" + (dir / "a.gif").string()});
  test::write_bytes(dir / "a.svg",
                    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" height=\"30\"/>");
  test::write_bytes(dir / "a.ps", "%!PS-Adobe-3.0\nshowpage\n");
  for (const char* name : {"a.pdf", "a.gif", "a.svg", "a.ps"}) {
    EXPECT_THROW((void)vips::VImage::new_from_file((dir / name).c_str()).width(), vips::VError)
        << name;
    take_vips_error();
  }
  test::magick({"-size", "40x30", "xc:white", (dir / "a.png").string()});
  EXPECT_EQ(vips::VImage::new_from_file((dir / "a.png").c_str()).width(), 40);
}

TEST(PageDoor, FormatFromTheFirstBytes) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view bytes;
    std::optional<PageFormat> format;
  } cases[] = {
      {"\xff\xd8\xff\xe0"sv, PageFormat::kJpeg}, {"\x89PNG\r\n\x1a\n"sv, PageFormat::kPng},
      {"II*\0"sv, PageFormat::kTiff},            {"MM\0*"sv, PageFormat::kTiff},
      {"II+\0"sv, PageFormat::kTiff},            {"BM6\0"sv, PageFormat::kBmp},
      {"\xff\xd8"sv, std::nullopt},              {"\x89PNG"sv, std::nullopt},
      {"II*"sv, std::nullopt},                   {"B"sv, std::nullopt},
      {""sv, std::nullopt},                      {"GIF89a"sv, std::nullopt},
      {"%PDF-1.4"sv, std::nullopt},              {"<svg"sv, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_format_of(c.bytes), c.format) << testing::PrintToString(std::string(c.bytes));
  }
}

// The box pre-shrink done here in place of vips_shrink gives vips_shrink's very pixels, and
// so scale_bilinear the same image whether its input sits in memory or not.
TEST(Resample, ScaleBilinearSameInMemoryAsThroughLibvips) {
  test::TempDir dir;
  const struct {
    const char* size;
    bool grey;
    Size to;
  } cases[] = {
      {"1001x777", true, {500, 388}},  // a factor of 2 with odd sides
      {"1001x777", false, {333, 259}},  // 3
      {"1203x901", false, {300, 225}},  // 4, the last block short
      {"1000x750", false, {333, 250}},  // 3, the side rounded down: the last column left out
      {"1800x1200", true, {900, 600}},  // 2 exactly, nothing left for the bilinear step
      {"640x480", false, {600, 450}},   // no whole factor
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const fs::path file = dir / "source.png";
    photo(c.size, file, c.grey ? std::vector<std::string>{"-colorspace", "Gray"}
                               : std::vector<std::string>{});
    const DecodedPage page = test::decode(file);
    const vips::VImage in_memory = page.colour();
    const vips::VImage streamed = in_memory.copy();  // not a memory image: vips shrinks it
    const std::string fast = test::pixels_of(scale_bilinear(in_memory, c.to));
    EXPECT_EQ(fast.size(), std::size_t{c.to.width} * c.to.height * (c.grey ? 1 : 3));
    EXPECT_TRUE(fast == test::pixels_of(scale_bilinear(streamed, c.to))) << "pixels differ";
  }
}

// Decoded pages share their thread's buffers only once they are gone: a page kept while the
// next is decoded keeps its pixels.
TEST(PixelBuffers, AKeptPageKeepsItsPixels) {
  test::TempDir dir;
  test::magick({"-size", "800x600", "xc:white", (dir / "white.jpg").string()});
  test::magick({"-size", "800x600", "xc:black", (dir / "black.jpg").string()});
  std::optional<DecodedPage> white = test::decode(dir / "white.jpg");
  const vips::VImage white_colour = white->colour();
  const std::uint8_t* white_grey = white->grey().data;
  const DecodedPage black = test::decode(dir / "black.jpg");
  EXPECT_NE(black.grey().data, white_grey);
  EXPECT_GT(white->grey().at(400, 300), 250);
  EXPECT_LT(black.grey().at(400, 300), 5);
  white.reset();
  // The colour image outlives its page: its pixels are still white.
  EXPECT_GT(white_colour.avg(), 250.0);
  const DecodedPage again = test::decode(dir / "white.jpg");
  EXPECT_GT(again.grey().at(10, 10), 250);
  EXPECT_LT(black.grey().at(10, 10), 5);
}

// Peak signal-to-noise ratio of two 8-bit images of the same size, in dB.
double psnr(const std::string& a, const std::string& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = double(std::uint8_t(a[i])) - double(std::uint8_t(b[i]));
    sum += d * d;
  }
  return 10 * std::log10(255.0 * 255.0 / (sum / double(a.size())));
}

// The plane resamplers against an independent one of the same kernel on the same grey image.
// Lanczos3: the vips program's when shrinking, by the booklet's usual factor and by much more,
// on one axis alone, and on sides of a few samples; ImageMagick's when enlarging (chroma planes
// of a 4:4:4 page from a 4:2:0 photograph), as vips enlarges with a bicubic interpolator
// instead. The triangle (the code search's downscaled view): the vips program's linear kernel,
// which widens a triangle in the same way when shrinking, for a portrait and a landscape page
// going to 1800 wide, and a quarter.
TEST(Resample, PlaneResamplersAgreeWithAnotherOfTheirKernel) {
  test::TempDir dir;
  const struct {
    const char* size;
    Size to;
    bool magick;
    double min_db;
    bool triangle = false;
  } cases[] = {
      {"1200x900", {631, 473}, false, 50.0},   // 0.526, as 4000x3000 to a 2104 long edge
      {"1200x900", {301, 226}, false, 50.0},   // about a quarter
      {"1000x700", {1000, 523}, false, 50.0},  // rows only
      {"1000x700", {613, 700}, false, 50.0},   // columns only
      {"37x29", {5, 4}, false, 40.0},          // the edges are most of the image
      {"600x450", {631, 473}, true, 45.0},     // enlarged by 1.05
      {"1500x2000", {900, 1200}, false, 40.0, true},
      {"2000x1500", {900, 675}, false, 40.0, true},
      {"1200x900", {300, 225}, false, 40.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.size) + " to " + std::to_string(c.to.width) +
                 (c.triangle ? ", triangle" : ", Lanczos3"));
    const fs::path file = dir / "grey.png";
    photo(c.size, file, {"-colorspace", "Gray", "-depth", "8"});
    const DecodedPage page = test::decode(file);
    const GreyView from = page.grey();
    std::string out(std::size_t{c.to.width} * c.to.height, '\0');
    (c.triangle ? resize_plane_triangle : resize_plane_lanczos3)(
        {from.data, {from.width, from.height}, from.stride},
        {reinterpret_cast<std::uint8_t*>(out.data()), c.to, c.to.width});
    const fs::path reference = dir / "reference.png";
    if (c.magick) {
      test::magick({file.string(), "-filter", "Lanczos", "-resize",
                    std::to_string(c.to.width) + "x" + std::to_string(c.to.height) + "!",
                    "-depth", "8", reference.string()});
    } else {
      must_run("/usr/bin/vips",
               {"resize", file.string(), reference.string(),
                std::to_string(double(c.to.width) / from.width), "--vscale",
                std::to_string(double(c.to.height) / from.height), "--kernel",
                c.triangle ? "linear" : "lanczos3", "--gap", "0"});
    }
    ASSERT_EQ(test::image_size(reference), c.to);
    const std::string theirs = vips_pixels(reference, dir.path());
    ASSERT_EQ(out.size(), theirs.size());
    EXPECT_GT(psnr(out, theirs), c.min_db);
  }
}

// Weights along each axis sum to exactly one, edges included: a flat plane stays flat at
// every level, whatever the sizes, with either kernel.
TEST(Resample, PlaneResizeKeepsAFlatPlaneFlat) {
  const Size sizes[][2] = {{{4000, 3000}, {2104, 1578}}, {{2000, 1500}, {2104, 1578}},
                           {{17, 5}, {3, 11}},           {{1, 1}, {7, 3}},
                           {{9, 9}, {1, 1}}};
  for (const auto& [from, to] : sizes) {
    for (const int level : {0, 1, 128, 254, 255}) {
      SCOPED_TRACE(std::to_string(from.width) + "x" + std::to_string(from.height) + " to " +
                   std::to_string(to.width) + "x" + std::to_string(to.height) + " at " +
                   std::to_string(level));
      const std::vector<std::uint8_t> in(std::size_t{from.width} * from.height,
                                         static_cast<std::uint8_t>(level));
      for (auto resize : {resize_plane_lanczos3, resize_plane_triangle}) {
        std::vector<std::uint8_t> out(std::size_t{to.width} * to.height, 77);
        resize({in.data(), from, from.width}, {out.data(), to, to.width});
        EXPECT_EQ(std::count(out.begin(), out.end(), level), std::ptrdiff_t(out.size()));
      }
    }
  }
}

// A page for the booklet loses no more against Lanczos3 of the full decode by the vips
// program than that image loses when vips itself encodes it at the same quality, whichever
// way its JPEG is stored (chroma subsampling, grey, odd sides), whether it is decoded at a
// reduced DCT scale, and at both chroma layouts of the output (halved below quality 90, full
// at 90 and above).
TEST(PageJpeg, CloseToTheFullDecodeResized) {
  test::TempDir dir;
  const struct {
    const char* name;
    const char* size;
    std::vector<std::string> options;
    std::uint32_t long_edge;
    int quality;
    Size expected;
    double slack_db;
  } cases[] = {
      {"decoded at half size", "3000x2000", {"-quality", "92"}, 1403, 92, {1403, 935}, 0.5},
      {"portrait", "2000x3000", {"-quality", "92"}, 1403, 92, {935, 1403}, 0.5},
      {"no smaller scale is large enough", "1600x1200", {"-quality", "92"}, 1403, 92,
       {1403, 1052}, 0.5},
      {"4:2:0 at quality 80", "2000x1500", {"-sampling-factor", "2x2"}, 1052, 80, {1052, 789},
       0.5},
      {"4:2:2, odd sides", "1999x1501", {"-sampling-factor", "2x1"}, 1052, 80, {1052, 790}, 0.5},
      {"4:4:4", "1600x1200", {"-sampling-factor", "1x1"}, 1052, 92, {1052, 789}, 0.5},
      {"grey", "1600x1200", {"-colorspace", "Gray"}, 1052, 85, {1052, 789}, 0.5},
      // Chroma stored halved is enlarged with Lanczos3 here, while the reference (and so the
      // measure) took libjpeg's triangle filter for it.
      {"not shrunk", "900x600", {"-sampling-factor", "2x2"}, 1403, 92, {900, 600}, 2.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / "photo.jpg";
    photo(c.size, file, c.options);
    auto opened = PageFile::open(file);
    ASSERT_TRUE(opened.ok()) << opened.error().full_text();
    auto encoded = encode_page_jpeg(*opened, c.long_edge, c.quality);
    ASSERT_TRUE(encoded.ok()) << encoded.error().full_text();
    EXPECT_EQ(encoded->size, c.expected);
    test::write_bytes(dir / "encoded.jpg", encoded->jpeg);
    EXPECT_EQ(test::image_size(dir / "encoded.jpg"), c.expected);
    const double scale = double(c.expected.width) / test::image_size(file).width;
    const double vscale = double(c.expected.height) / test::image_size(file).height;
    const fs::path reference = dir / "reference.png";
    must_run("/usr/bin/vips", {"resize", file.string(), reference.string(), std::to_string(scale),
                               "--vscale", std::to_string(vscale), "--kernel", "lanczos3",
                               "--gap", "0"});
    ASSERT_EQ(test::image_size(reference), c.expected);
    // Grey pages are compared as the colour image the booklet holds.
    const fs::path reference_rgb = dir / "reference_rgb.png";
    must_run("/usr/bin/vips", {"colourspace", reference.string(), reference_rgb.string(), "srgb"});
    const fs::path vips_jpeg = dir / "vips.jpg";
    must_run("/usr/bin/vips", {"jpegsave", reference_rgb.string(), vips_jpeg.string(), "--Q",
                               std::to_string(c.quality), "--strip"});
    const std::string ours = vips_pixels(dir / "encoded.jpg", dir.path());
    const std::string theirs = vips_pixels(reference_rgb, dir.path());
    ASSERT_EQ(ours.size(), theirs.size());
    const double vips_db = psnr(vips_pixels(vips_jpeg, dir.path()), theirs);
    EXPECT_GT(psnr(ours, theirs), vips_db - c.slack_db);
  }
}

}  // namespace
}  // namespace qv
