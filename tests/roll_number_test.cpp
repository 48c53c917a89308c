// Roll-number reading: the text parser, the region and the program lookup, both OCR stages on
// rendered pages and page photographs, the line stage against the real `tesseract` program,
// and its time limit.

#include "barcode/roll_number.h"

#include <cstdio>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>

#include "barcode/code_reader.h"
#include "support/images.h"
#include "support/page_fixtures.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

TEST(ParseRollNumber, LabelAndTokenRules) {
  const struct {
    const char* text;
    OptText barcode;
    OptText expected;
  } cases[] = {
      {"Roll No: 2024CS-117, Class 10", std::nullopt, "2024CS-117"},
      {"Roll No: ABC", std::nullopt, std::nullopt},
      {"Date 20240315 Candidate 1234567", std::nullopt, "1234567"},
      {"ROLL NUMBER   -  ab12cd", std::nullopt, "AB12CD"},
      {"roll #:: 55-77.", std::nullopt, "55-77"},
      {"Roll: 9x", std::nullopt, std::nullopt},  // too short; no token of 5+ either
      {"Enrollment No. 21bce-0456 Name Asha", std::nullopt, "21BCE-0456"},
      {"candidate id\n\t A1/B2C3", std::nullopt, "A1B2C3"},
      {"Reg. No - 77A81", std::nullopt, "77A81"},
      // The label's word equals the barcode (any case): next label, then tokens.
      {"Roll No: bk-12345 Enrollment 778899", "BK-12345", "778899"},
      {"Roll No: BK-12345", " bk-12345 ", std::nullopt},
      // Tokens: most digits wins, then the longer, then the earlier.
      {"ref 12345 then A123456 and 7654321", std::nullopt, "7654321"},
      {"ab12345 12345", std::nullopt, "AB12345"},
      {"11111 22222", std::nullopt, "11111"},
      {"123456789012345678901 99999", std::nullopt, "99999"},  // 21 characters is too long
      {"12-34-56-78", std::nullopt, "12-34-56-78"},
      // Dates with hyphens are not roll numbers, whichever way round.
      {"Date: 12-03-2024 Subj 2024CS-117", std::nullopt, "2024CS-117"},
      {"on 2024-03-12 ref A12345", std::nullopt, "A12345"},
      {"1-3-24 99887", std::nullopt, "99887"},
      {"12-03-2024-7", std::nullopt, "12-03-2024-7"},  // four parts: not a date
      {"ABCDE-12", std::nullopt, std::nullopt},        // only 2 digits
      {"", std::nullopt, std::nullopt},
      {"   \n  ", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_roll_number(c.text, c.barcode), c.expected)
        << "'" << c.text << "' with barcode " << c.barcode.value_or("-");
  }
}

// The search path set to `dirs` alone while the object lives.
class ScopedSearchPath {
 public:
  explicit ScopedSearchPath(const std::string& dirs) : old_(std::getenv("PATH")) {
    setenv("PATH", dirs.c_str(), 1);
  }
  ~ScopedSearchPath() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// A `tesseract` script in `dir`.
void stand_in_tesseract(const fs::path& dir, fs::perms perms = fs::perms::owner_all) {
  std::ofstream(dir / "tesseract") << "#!/bin/sh\nexit 0\n";
  fs::permissions(dir / "tesseract", perms);
}

// A read is only ever certain in the shape of a roll number: capitals, digits and hyphens, at
// least five letters and digits, two of them digits.
TEST(ParseRollNumber, ShapedLikeARollNumber) {
  const struct {
    const char* text;
    bool shaped;
  } cases[] = {
      {"21BCE1043", true},   {"2023EE-001", true}, {"AB-12C", true},  {"12345", true},
      {"AB12", false},       {"-Q-3", false},      {"ABCDE1", false}, {"1-2-3-4", false},
      {"21BCE 1043", false}, {"21bce1043", false}, {"", false},       {"AB-C-D-12", true},
  };
  for (const auto& c : cases) EXPECT_EQ(shaped_like_roll_number(c.text), c.shaped) << c.text;
}

TEST(TesseractOnPath, LooksForAnExecutableFileInEachFolder) {
  test::TempDir a, b;
  const struct {
    const char* name;
    std::function<void()> make;
    bool found;
  } cases[] = {
      {"nothing there", [] {}, false},
      {"executable script", [&] { stand_in_tesseract(b.path()); }, true},
      {"not executable", [&] { stand_in_tesseract(b.path(), fs::perms::owner_read); }, false},
      {"a folder of that name", [&] { fs::create_directory(b / "tesseract"); }, false},
      {"a link to an executable",
       [&] {
         stand_in_tesseract(a.path());
         fs::create_symlink(a / "tesseract", b / "tesseract");
       },
       true},
  };
  for (const auto& c : cases) {
    fs::remove_all(a / "tesseract");
    fs::remove_all(b / "tesseract");
    c.make();
    ScopedSearchPath path(std::string("/nonexistent:") + b.path().string());
    EXPECT_EQ(tesseract_program_on_path(), c.found) << c.name;
  }
}

TEST(RollRegion, ClampedToThePageAndTooSmallIsEmpty) {
  const GreyImage page{std::vector<std::uint8_t>(400 * 300, 255), 400, 300};
  const GreyImage big{std::vector<std::uint8_t>(800 * 600, 255), 800, 600};
  const GreyImage narrow{std::vector<std::uint8_t>(200 * 300, 255), 200, 300};
  const struct {
    const char* name;
    const GreyImage* image;
    RollRegion region;
    std::uint32_t x, y, width, height;  // width 0: empty
  } cases[] = {
      {"default: the top 45 %", &page, {}, 0, 0, 400, 135},
      {"inside", &big, {0.25, 0.5, 0.5, 0.25}, 200, 300, 400, 150},
      {"running off the page is cut at its edge", &big, {0.5, 0.5, 1.0, 1.0}, 400, 300, 400, 300},
      {"beyond the edge: the last 5 %", &big, {2.0, 2.0, 3.0, 3.0}, 760, 570, 40, 30},
      {"narrow widened to 5 % is still below 16 px", &narrow, {0.0, 0.0, 0.01, 0.45}, 0, 0, 0, 0},
      {"5 % of 400 x 300 is 20 x 15: too low", &page, {2.0, 2.0, 3.0, 3.0}, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const GreyView whole = c.image->view();
    const GreyView v = roll_region_view(whole, c.region);
    if (c.width == 0) {
      EXPECT_EQ(v.data, nullptr) << c.name;
      continue;
    }
    EXPECT_EQ(v.data, whole.data + c.y * whole.stride + c.x) << c.name;
    EXPECT_EQ(v.width, c.width) << c.name;
    EXPECT_EQ(v.height, c.height) << c.name;
    EXPECT_EQ(v.stride, whole.stride) << c.name;
  }
}

// A page photo-like enough for OCR: printed header with the roll number, lines of text below.
fs::path printed_page(const test::TempDir& dir, const std::string& header, int width, int height,
                      int point_size) {
  const fs::path page = dir / "roll.png";
  test::magick({"-size", std::to_string(width) + "x" + std::to_string(height), "xc:white", "-font",
                test::kFont, "-fill", "black", "-pointsize", std::to_string(point_size),
                "-annotate", "+" + std::to_string(width / 20) + "+" + std::to_string(height / 8),
                header, "-pointsize", std::to_string(point_size * 2 / 3), "-annotate",
                "+" + std::to_string(width / 20) + "+" + std::to_string(height * 3 / 4),
                "Answer all questions in the space provided", page.string()});
  return page;
}

TEST(RollNumberOcr, ReadsAPrintedHeaderInProcess) {
  test::TempDir dir;
  const DecodedPage page =
      test::decode(printed_page(dir, "Roll No: 2024CS-117   Class 10", 2400, 1800, 60));
  EXPECT_EQ(system_ocr_roll_number(page.grey(), std::nullopt), "2024CS-117");
  // The same value as the page's barcode is never taken for the roll number.
  EXPECT_EQ(system_ocr_roll_number(page.grey(), "2024cs-117"), std::nullopt);
  const RollNumberRead read = read_roll_number(page.grey(), std::nullopt, RollRegion{});
  EXPECT_EQ(read.roll_number, "2024CS-117");
  // Each character with what the engine weighed for it, for matching against a list.
  std::string chosen;
  for (const RollCharacter& c : read.characters) {
    chosen += c.chosen;
    EXPECT_GT(c.confidence, 0.0F);
    for (const auto& [alternative, score] : c.alternatives) EXPECT_NE(alternative, c.chosen);
  }
  EXPECT_EQ(chosen, "2024CS-117");
}

// The in-process line read gives what the `tesseract` program prints with the same arguments
// for the same region saved as a PNG, on every roll page, interior and blank pages and a page
// where only the second stage reads. The first stage reads each page on the same engine in
// between, and reads what it should: neither stage's settings reach the other.
TEST(RollLineStage, ReadsWhatTheTesseractProgramPrints) {
  const std::map<std::string, std::string> rolls = [] {
    std::map<std::string, std::string> m;
    for (const auto& f : test::page_fixtures()) m[f.file] = f.roll;
    return m;
  }();
  const char* files[] = {"roll_2024CS-117.jpg",  "roll_21BCE-0456.jpg", "interior_ruled.jpg",
                         "interior_plain.jpg",   "blank_marks.jpg",     "header_only.jpg",
                         "downscale_code128.jpg"};
  test::TempDir dir;
  for (const char* file : files) {
    SCOPED_TRACE(file);
    const DecodedPage page = test::decode(test::page_fixture_dir() / file);
    const GreyView line = roll_region_view(page.grey(), RollRegion{});
    ASSERT_NE(line.data, nullptr);
    const fs::path png = dir / "line.png";
    vips_from_grey(line).pngsave(png.c_str());
    const test::Finished program = test::run(
        "/usr/bin/env", {{"tesseract", png.string(), "stdout", "--psm", "7", "-c",
                          "tessedit_char_whitelist=0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-"}});
    ASSERT_EQ(program.exit_code, 0) << program.err;

    const LineText in_process = read_roll_line(line, kRollLineTimeLimit);
    EXPECT_FALSE(in_process.timed_out);
    EXPECT_EQ(in_process.text, program.out);
    const std::string& roll = rolls.at(file);
    EXPECT_EQ(system_ocr_roll_number(page.grey(), std::nullopt),
              roll == "-" ? OptText() : OptText(roll));
  }
}

// A read stopped by its time limit says so and gives nothing, at every level up to the whole
// read, on a page where the first stage finds nothing (a form whose roll number box is empty)
// and the line has words to stop before (the engine asks between words); a page with a roll
// number in its header never gets that far.
TEST(RollLineStage, StoppedAtTheTimeLimitSaysTimedOut) {
  test::TempDir dir;
  test::magick({"-size", "1600x1200", "xc:#f2f0ea", "-font", test::kFont, "-fill", "#1c1c1c",
                "-pointsize", "40", "-annotate", "+100+300",
                "Roll No: (to be filled in) Signature of the candidate", (dir / "form.png").string()});
  const DecodedPage inner = test::decode(dir / "form.png");
  const DecodedPage roll = test::decode(test::page_fixture_dir() / "roll_2024CS-117.jpg");
  constexpr auto kTiny = std::chrono::nanoseconds(1);

  const LineText line = read_roll_line(roll_region_view(inner.grey(), RollRegion{}), kTiny);
  EXPECT_TRUE(line.timed_out);
  EXPECT_EQ(line.text, std::nullopt);
  const RollNumberRead stage = tesseract_roll_number(inner.grey(), RollRegion{}, kTiny);
  EXPECT_TRUE(stage.timed_out);
  EXPECT_EQ(stage.roll_number, std::nullopt);
  const RollNumberRead whole = read_roll_number(inner.grey(), std::nullopt, RollRegion{}, kTiny);
  EXPECT_TRUE(whole.timed_out);
  EXPECT_EQ(whole.roll_number, std::nullopt);

  const RollNumberRead header = read_roll_number(roll.grey(), std::nullopt, RollRegion{}, kTiny);
  EXPECT_FALSE(header.timed_out);
  EXPECT_EQ(header.roll_number, "2024CS-117");
  // The engine is left fit for the next read.
  const LineText again =
      read_roll_line(roll_region_view(inner.grey(), RollRegion{}), kRollLineTimeLimit);
  EXPECT_FALSE(again.timed_out);
  EXPECT_NE(again.text.value_or(""), "");
}

TEST(RollNumberOcr, ReadsARenderedStripAsOneLine) {
  test::TempDir dir;
  const fs::path strip = dir / "strip.png";
  test::magick({"-size", "1200x160", "xc:white", "-font", test::kFont, "-fill", "black",
                "-pointsize", "72", "-annotate", "+40+110", "21BCE-0456", strip.string()});
  const DecodedPage page = test::decode(strip);
  EXPECT_EQ(tesseract_roll_number(page.grey(), {0.0, 0.0, 1.0, 1.0}).roll_number, "21BCE-0456");
}

}  // namespace
}  // namespace qv
