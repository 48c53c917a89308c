// Roll-number reading: the text parser, the tesseract program stage (against a stand-in and
// the real program) and the in-process OCR stage on rendered pages.

#include "barcode/roll_number.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/images.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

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
      {"ABCDE-12", std::nullopt, std::nullopt},  // only 2 digits
      {"", std::nullopt, std::nullopt},
      {"   \n  ", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_roll_number(c.text, c.barcode), c.expected)
        << "'" << c.text << "' with barcode " << c.barcode.value_or("-");
  }
}

using test::ScopedEnv;

// A stand-in `tesseract` first on the search path: records its arguments and whether the
// image it was given exists, prints `output` and exits with `code`.
class StandInTesseract {
 public:
  StandInTesseract(const std::string& output, int code) : env_(bin_.path(), tmp_.path()) {
    const fs::path script = bin_ / "tesseract";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "log=\"" << log().string() << "\"\n"
                          << "for a in \"$@\"; do echo \"$a\" >> \"$log\"; done\n"
                          << "[ -f \"$1\" ] && echo EXISTS >> \"$log\"\n"
                          << "printf '" << output << "'\n"
                          << "exit " << code << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }

  fs::path log() const { return bin_ / "args.log"; }
  const fs::path& tmp() const { return tmp_.path(); }
  std::vector<std::string> lines() const {
    std::ifstream in(log());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  test::TempDir bin_, tmp_;
  ScopedEnv env_;
};

bool empty_dir(const fs::path& dir) {
  return fs::directory_iterator(dir) == fs::directory_iterator();
}

TEST(TesseractStage, RunsTheProgramWithExactlyTheseArguments) {
  const GreyImage page{std::vector<std::uint8_t>(400 * 300, 255), 400, 300};
  StandInTesseract tess("12-34\\n", 0);
  const RollNumberRead read = tesseract_roll_number(page.view(), RollRegion{});
  EXPECT_EQ(read.roll_number, "12-34");
  EXPECT_FALSE(read.timed_out);
  const auto args = tess.lines();
  ASSERT_EQ(args.size(), 7u);
  EXPECT_THAT(fs::path(args[0]).filename().string(),
              ::testing::MatchesRegex("qv_roi_[0-9a-f-]{36}\\.png"));
  EXPECT_EQ(fs::path(args[0]).parent_path(), tess.tmp());
  EXPECT_THAT(
      std::vector<std::string>(args.begin() + 1, args.end()),
      ElementsAre("stdout", "--psm", "7", "-c",
                  "tessedit_char_whitelist=0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-", "EXISTS"));
  EXPECT_TRUE(empty_dir(tess.tmp())) << "the crop is removed after the run";
}

TEST(TesseractStage, OutputExitCodeAndRegion) {
  const GreyImage page{std::vector<std::uint8_t>(400 * 300, 255), 400, 300};
  const GreyImage narrow{std::vector<std::uint8_t>(200 * 300, 255), 200, 300};
  const GreyImage big{std::vector<std::uint8_t>(800 * 600, 255), 800, 600};
  const struct {
    const char* name;
    const char* output;
    int code;
    const GreyImage* image;
    RollRegion region;
    OptText expected;
    bool runs;
  } cases[] = {
      {"output cleaned", " 2024 CS-117\\n\\n", 0, &page, {}, "2024CS-117", true},
      {"symbols dropped, letters kept", "ab12:x!\\n", 0, &page, {}, "ab12x", true},
      {"one digit is too short", "7\\n", 0, &page, {}, std::nullopt, true},
      {"invalid bytes dropped", "\\377\\37612\\303\\2503\\n", 0, &page, {}, "123", true},
      {"exit code honoured", "12-34\\n", 1, &page, {}, std::nullopt, true},
      {"narrow region widened to 5 % is still below 16 px",
       "12-34\\n",
       0,
       &narrow,
       {0.0, 0.0, 0.01, 0.45},
       std::nullopt,
       false},
      {"region beyond the edge is clamped to the last 5 %",
       "999\\n",
       0,
       &big,
       {2.0, 2.0, 3.0, 3.0},
       "999",
       true},
      {"clamped region too low to read",
       "999\\n",
       0,
       &page,
       {2.0, 2.0, 3.0, 3.0},
       std::nullopt,
       false},  // 5 % of 400 x 300 is 20 x 15
  };
  for (const auto& c : cases) {
    StandInTesseract tess(c.output, c.code);
    const RollNumberRead read = tesseract_roll_number(c.image->view(), c.region);
    EXPECT_EQ(read.roll_number, c.expected) << c.name;
    EXPECT_FALSE(read.timed_out) << c.name;
    EXPECT_EQ(fs::exists(tess.log()), c.runs) << c.name;
    EXPECT_TRUE(empty_dir(tess.tmp())) << c.name;
  }
}

TEST(TesseractStage, MissingProgramMeansNothing) {
  const GreyImage page{std::vector<std::uint8_t>(400 * 300, 255), 400, 300};
  test::TempDir empty_bin, tmp;
  const std::string old_path = std::getenv("PATH");
  std::optional<std::string> found;
  {
    ScopedEnv env(empty_bin.path(), tmp.path());
    setenv("PATH", empty_bin.path().c_str(), 1);  // nothing else on the search path
    found = tesseract_roll_number(page.view(), RollRegion{}).roll_number;
  }
  EXPECT_EQ(found, std::nullopt);
  EXPECT_TRUE(empty_dir(tmp.path()));
  EXPECT_EQ(std::getenv("PATH"), old_path);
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
  EXPECT_EQ(read_roll_number(page.grey(), std::nullopt, RollRegion{}).roll_number, "2024CS-117");
}

TEST(RollNumberOcr, TesseractProgramReadsARenderedStrip) {
  test::TempDir dir;
  const fs::path strip = dir / "strip.png";
  test::magick({"-size", "1200x160", "xc:white", "-font", test::kFont, "-fill", "black",
                "-pointsize", "72", "-annotate", "+40+110", "21BCE-0456", strip.string()});
  const DecodedPage page = test::decode(strip);
  EXPECT_EQ(tesseract_roll_number(page.grey(), {0.0, 0.0, 1.0, 1.0}).roll_number, "21BCE-0456");
}

}  // namespace
}  // namespace qv
