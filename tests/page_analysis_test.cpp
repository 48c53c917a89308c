// Page analysis on images made by ImageMagick, zint and libvips, and the roll line read in
// process when a `tesseract` program is installed.

#include "barcode/page_analysis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "support/images.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A grey image of `w` x `h`, white, with the listed pixels black.
GreyImage grey_with_dark(std::uint32_t w, std::uint32_t h,
                         const std::vector<std::pair<std::uint32_t, std::uint32_t>>& dark,
                         std::uint8_t ink = 0) {
  GreyImage img{std::vector<std::uint8_t>(std::size_t{w} * h, 255), w, h};
  for (auto [x, y] : dark) img.pixels[std::size_t{y} * w + x] = ink;
  return img;
}

TEST(BlankTest, ThresholdsAndSampling) {
  // 100 x 100 has 25 x 25 = 625 samples; 0.35 % of them is 2.1875.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> two = {{0, 0}, {4, 8}};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> three = {{0, 0}, {4, 8}, {96, 96}};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> off_grid;
  for (std::uint32_t i = 0; i < 50; ++i) off_grid.push_back({1 + (i % 25) * 4, 2 + (i / 25) * 4});
  const struct {
    const char* name;
    GreyImage image;
    bool blank;
  } cases[] = {
      {"1x1 white", grey_with_dark(1, 1, {}), true},
      {"1x1 black", grey_with_dark(1, 1, {{0, 0}}), false},
      {"two dark samples of 625", grey_with_dark(100, 100, two), true},
      {"three dark samples of 625", grey_with_dark(100, 100, three), false},
      {"ink between the samples is not seen", grey_with_dark(100, 100, off_grid), true},
      // Ink is judged against the paper: 0.8 of white is as light as printed ruling, 0.7
      // of it as faint as pencil.
      {"grey 204 on white is not ink", grey_with_dark(100, 100, three, 204), true},
      {"grey 178 on white is ink", grey_with_dark(100, 100, three, 178), false},
      {"empty", GreyImage{{}, 0, 0}, true},
      // 5 x 5 samples at x, y in {0, 4, 8, 12, 16} of a 17 x 17 image: one is 4 %.
      {"odd size keeps the last sample row", grey_with_dark(17, 17, {{16, 16}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_blank_page(c.image.view()), c.blank) << c.name;
}

TEST(BlankTest, PhotographedPagesWithPenMarksAndAPrintedHeader) {
  test::TempDir dir;
  // A few pen marks: about 0.1 % of the page.
  test::magick({"-size", "2000x1500", "xc:white", "-stroke", "navy", "-strokewidth", "6", "-draw",
                "line 300,300 500,330", "-draw", "line 900,1000 1100,980", (dir / "marks.png")});
  // A printed header band covering about 1 %.
  test::magick({"-size", "2000x1500", "xc:white", "-fill", "black", "-draw",
                "rectangle 100,100 1300,125", (dir / "header.png")});
  EXPECT_TRUE(is_blank_page(test::decode(dir / "marks.png").grey()));
  EXPECT_FALSE(is_blank_page(test::decode(dir / "header.png").grey()));
}

TEST(Preview, FitsNinehundredPixelsAndKeepsSmallImages) {
  test::TempDir dir;
  const struct {
    const char* name;
    const char* size;
    const char* colour;
    Size expected;
  } cases[] = {
      {"landscape photo", "4000x3000", "xc:white", {900, 675}},
      {"portrait photo", "3000x4000", "xc:gray70", {675, 900}},
      {"already small", "800x600", "xc:white", {800, 600}},
      {"exactly 900", "900x100", "xc:white", {900, 100}},
      {"grey image", "1800x1200", "xc:gray50", {900, 600}},
  };
  for (const auto& c : cases) {
    const fs::path file = dir / (std::string(c.size) + ".png");
    std::vector<std::string> args = {"-size", c.size, c.colour};
    if (std::string(c.name) == "grey image") args.insert(args.end(), {"-colorspace", "Gray"});
    args.push_back(file.string());
    test::magick(args);
    auto url = make_preview_data_url(test::decode(file).colour(), 900, 72);
    ASSERT_TRUE(url.ok()) << c.name << ": " << url.error().full_text();
    const fs::path jpeg = dir / "preview.jpg";
    std::ofstream(jpeg, std::ios::binary) << test::data_url_bytes(*url);
    EXPECT_EQ(test::image_size(jpeg), c.expected) << c.name;
    vips::VImage back = vips::VImage::new_from_file(jpeg.c_str());
    EXPECT_EQ(back.bands(), 3) << c.name << ": previews are RGB JPEGs";
  }
}

TEST(AnalyzePage, RefusesWhatIsNotAnImage) {
  test::TempDir dir;
  test::magick({"-size", "1200x900", "xc:white", (dir / "page.jpg")});
  std::ofstream(dir / "notes.jpg") << "These are notes, not a photograph.\n";
  std::ofstream(dir / "empty.png");
  {
    std::ifstream whole(dir / "page.jpg", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(whole)), {});
    std::ofstream(dir / "truncated.jpg", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  }
  const char* errors[] = {"notes.jpg", "empty.png", "truncated.jpg", "missing.jpg"};
  for (const char* name : errors) {
    auto page = analyze_page({dir / name, "t", false, {}});
    ASSERT_FALSE(page.ok()) << name;
    EXPECT_THAT(page.error().full_text(), HasSubstr(name));
  }
}

TEST(AnalyzePage, RecognisesFormatsByContent) {
  test::TempDir dir;
  test::zint("20", "FMT-42", dir / "code.png");
  test::page_with_stamp(dir / "code.png", 1200, 900, 100, 100, dir / "source.png");
  // A name with brackets is a plain name, not load options.
  fs::copy_file(dir / "source.png", dir / "page[1].png");
  auto bracketed = analyze_page({dir / "page[1].png", "t", false, {}});
  ASSERT_TRUE(bracketed.ok()) << bracketed.error().full_text();
  EXPECT_EQ(bracketed->detected_barcode, "FMT-42");

  const char* kinds[] = {"tif", "bmp", "jpg", "png"};
  for (const char* kind : kinds) {
    const fs::path real = dir / (std::string("page.") + kind);
    test::magick({(dir / "source.png").string(), real.string()});
    // Saved under a misleading name: the content decides.
    const fs::path renamed = dir / (std::string("renamed-") + kind + ".jpeg");
    fs::copy_file(real, renamed);
    auto page = analyze_page({renamed, "t", false, {}});
    ASSERT_TRUE(page.ok()) << kind << ": " << page.error().full_text();
    EXPECT_EQ(page->detected_barcode, "FMT-42") << kind;
  }
}

TEST(AnalyzePage, BuildsTheRecordWithFreshIds) {
  test::TempDir dir;
  test::zint("58", "QR-CONTENT-1", dir / "qr.png", 6);
  test::page_with_stamp(dir / "qr.png", 1600, 1200, 200, 150, dir / "page.jpg");
  const PageAnalysisRequest request{dir / "page.jpg", "2026-12-13T10:00:00+00:00", false, {}};
  auto first = analyze_page(request);
  auto second = analyze_page(request);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->id, second->id);
  EXPECT_TRUE(std::regex_match(first->id, std::regex("[0-9a-f-]{36}")));
  EXPECT_EQ(first->page_index, 0u);
  EXPECT_EQ(first->source_path, (dir / "page.jpg").string());
  EXPECT_EQ(first->captured_at, "2026-12-13T10:00:00+00:00");
  EXPECT_EQ(first->detected_barcode, "QR-CONTENT-1");
  EXPECT_EQ(first->detected_barcode_type, "qr");
  EXPECT_EQ(first->detected_roll_number, std::nullopt);
  EXPECT_FALSE(first->is_blank);
  ASSERT_TRUE(first->preview_data_url);
  EXPECT_THAT(*first->preview_data_url, ::testing::StartsWith("data:image/jpeg;base64,/9j/"));
}

// PNGs whose header declares a size and whose pixels are missing: above the pixel limit they
// are refused from the header alone, at it they get as far as decoding (and fail there). A
// well-compressed 14000 x 14000 page is a 600 KB file that would need gigabytes to analyse.
// A batch's candidate list decides what a read roll number becomes: the page carries the
// decision's roll number, doubt and candidates, and the photographed line whenever the
// decision is uncertain. Without a list the read stands.
TEST(AnalyzePage, ACandidateListDecidesTheReadRollNumber) {
  std::vector<std::uint8_t> pixels(200 * 100, 200);
  const GreyView grey{pixels.data(), 200, 100, 200};
  RollNumberRead read;
  read.roll_number = "218CE1043";
  read.line = PixelBox{10, 10, 120, 40};
  const std::vector<Candidate> near = {{"21BCE1043", "Asha Rao"}, {"21BCE1042", "Ravi"}};
  const struct {
    const char* name;
    RollMatcher match;
    OptText roll;
    bool uncertain;
    std::vector<Candidate> candidates;
  } cases[] = {
      {"no list", {}, "218CE1043", false, {}},
      {"matched, certain",
       [&](const RollNumberRead& r) {
         EXPECT_EQ(r.roll_number, "218CE1043");
         return RollDecision{"21BCE1043", false, near};
       },
       "21BCE1043", false, near},
      {"matched, in doubt",
       [&](const RollNumberRead&) {
         return RollDecision{"21BCE1043", true, near};
       },
       "21BCE1043", true, near},
      {"close to nobody",
       [](const RollNumberRead&) {
         return RollDecision{"218CE1043", true, {}};
       },
       "218CE1043",
       true,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Page page;
    page.roll_number_candidates = {{"OLD", ""}};
    keep_roll_number_read(page, read, grey, c.match);
    EXPECT_EQ(page.detected_roll_number, c.roll);
    EXPECT_EQ(page.roll_number_uncertain, c.uncertain);
    EXPECT_EQ(page.roll_number_candidates, c.candidates);
    EXPECT_EQ(page.roll_line_image.has_value(), c.uncertain) << "the line goes with doubt";
  }
}

TEST(AnalyzePage, RefusesImagesAboveThePixelLimit) {
  test::TempDir dir;
  test::magick({"-size", "20x20", "xc:white", (dir / "small.png")});
  std::ifstream in(dir / "small.png", std::ios::binary);
  const std::string small((std::istreambuf_iterator<char>(in)), {});
  // IHDR's width and height sit at bytes 16..23; its CRC follows the 13 data bytes.
  auto declaring = [&](std::uint32_t width, std::uint32_t height) {
    std::string png = small;
    auto put32 = [&](std::size_t at, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
    };
    put32(16, width);
    put32(20, height);
    std::uint32_t crc = 0xffffffffu;
    for (std::size_t i = 12; i < 29; ++i) {
      crc ^= static_cast<std::uint8_t>(png[i]);
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    put32(29, ~crc);
    return png;
  };
  static_assert(kMaxPagePixels == 100'000'000);
  struct Case {
    std::uint32_t width, height;
    bool refused;
  };
  for (const Case& c : {Case{20000, 20000, true}, Case{14000, 14000, true},
                        Case{10000, 10001, true}, Case{10000, 10000, false}}) {
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    SCOPED_TRACE(size);
    const auto file = dir / (size + ".png");
    std::ofstream(file, std::ios::binary) << declaring(c.width, c.height);
    auto page = analyze_page({file, "t", false, {}});
    ASSERT_FALSE(page.ok());
    if (c.refused) {
      EXPECT_THAT(page.error().message,
                  HasSubstr("too large: " + size + " pixels, the limit is 100 megapixels"));
    } else {
      EXPECT_THAT(page.error().message, HasSubstr("failed to decode image"));
    }
  }
}

// A page whose only text is a short roll number, printed at a form's size: the first stage takes
// no token that short, so the roll line is read, in this process. A `tesseract` on the search path (a stand-in that
// would hang, and notes that it ran) lets that stage run; it is never started, and nothing is
// left in the temporary folder.
TEST(AnalyzePage, ReadsTheRollLineInProcessWhenTesseractIsInstalled) {
  test::TempDir dir, bin, tmp;
  test::magick({"-size", "1200x900", "xc:white", "-font", test::kFont, "-fill", "black",
                "-pointsize", "40", "-annotate", "+60+200", "2B7", (dir / "page.png").string()});
  std::ofstream(bin / "tesseract")
      << "#!/bin/sh\ntouch '" << (bin / "ran").string() << "'\nexec sleep 600\n";
  fs::permissions(bin / "tesseract", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH");
  const struct {
    const char* name;
    std::string path;
    OptText roll_number;
  } cases[] = {
      {"program installed", bin.path().string(), "2B7"},
      {"no program", tmp.path().string(), std::nullopt},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env(bin.path(), tmp.path());
    setenv("PATH", c.path.c_str(), 1);
    auto analysed = analyze_page_with_notes({dir / "page.png", "t", true, {}});
    setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(analysed.ok()) << c.name << ": " << analysed.error().full_text();
    EXPECT_EQ(analysed->page.detected_roll_number, c.roll_number) << c.name;
    EXPECT_FALSE(analysed->ocr_timed_out) << c.name;
    EXPECT_TRUE(fs::is_empty(tmp.path())) << c.name << ": something was left behind";
  }
  EXPECT_FALSE(fs::exists(bin / "ran")) << "the program was started";
}

}  // namespace
}  // namespace qv
