// The roll-number reader on photographed covers (tests/fixtures/make_camera_pages.sh): every
// cover read as the station reads it, the reads printed with their tally of right, uncertain
// and wrong. A suite of its own: it reads 48 photographs, which the address sanitizer build
// leaves to the regular run.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "barcode/code_reader.h"
#include "barcode/roll_number.h"
#include "support/images.h"
#include "support/page_fixtures.h"

namespace qv {
namespace {

struct Tally {
  int right = 0, right_uncertain = 0, wrong_uncertain = 0, wrong = 0, none = 0, total = 0;
};

// Reads every cover listed in `list` (tests/fixtures/make_camera_pages.sh) as the station does,
// prints each read and the tally, and checks what holds for every cover: no code caption or
// date is taken for a roll number, and every uncertain read shows its line.
Tally read_cover_table(const std::string& list) {
  Tally tally;
  const auto rows = test::camera_page_rows(list);
  for (const auto& row : rows) {
    EXPECT_EQ(row.size(), 5u);
    if (row.size() != 5) continue;
    const std::string& file = row[0];
    const std::string& expected = row[1];
    const DecodedPage page = test::decode(test::camera_page_dir() / file);
    const auto code = detect_code(page.grey());
    const RollNumberRead read =
        read_roll_number(page.grey(), code ? OptText(code->text) : std::nullopt, RollRegion{},
                         kRollLineTimeLimit, code ? std::optional(code->box) : std::nullopt);
    const std::string got = read.roll_number.value_or("");
    const char* verdict = nullptr;
    if (got.empty()) {
      ++tally.none;
      verdict = "none";
    } else if (got == expected) {
      ++(read.uncertain ? tally.right_uncertain : tally.right);
      verdict = read.uncertain ? "right, uncertain" : "right";
    } else {
      ++(read.uncertain ? tally.wrong_uncertain : tally.wrong);
      verdict = read.uncertain ? "wrong, uncertain" : "WRONG";
    }
    std::printf("%-14s %-16s %-16s %-16s %-16s %s\n", file.c_str(), row[2].c_str(),
                row[3].c_str(), expected.c_str(), got.c_str(), verdict);
    const std::string code_text = code ? code->text : "";
    EXPECT_TRUE(got.empty() || (code_text.find(got) == std::string::npos && got != "12-03-2024"))
        << file << ": the code's caption or the date was taken for the roll number";
    if (read.uncertain && read.roll_number) {
      EXPECT_TRUE(read.line) << file << ": no line to show";
    }
  }
  tally.total = static_cast<int>(rows.size());
  std::printf("right %d, right but uncertain %d, wrong and uncertain %d, wrong %d, none %d of %d\n",
              tally.right, tally.right_uncertain, tally.wrong_uncertain, tally.wrong, tally.none,
              tally.total);
  return tally;
}

// Printed covers photographed as a camera does (six fonts, serif and sans; turned, blurred,
// unevenly lit, dim), roll numbers mixing letters and digits with every look-alike pair, a
// code on every third cover (interleaved 2 of 5 with its digits printed under the bars, or
// Code 128), a date beside the roll number. No wrong read goes unmarked, and at least 95 % are
// read right and certain (23 of 24 today; the other is a roll number the engine splits in two
// where two 1s of a serif font stand as far apart as words, read uncertain).
TEST(RollNumberTable, CameraCoversAreReadRightOrMarkedUncertain) {
  const Tally tally = read_cover_table("covers.tsv");
  EXPECT_EQ(tally.wrong, 0) << "wrong reads with full confidence";
  EXPECT_GE(tally.right * 100, tally.total * 95) << "fewer than 95 % read right and certain";
}

// The same covers with harder roll numbers: look-alikes side by side (O0I1, 1I1, 5S), a 1
// among letters and an O or an I among digits, where the engine's sense of what follows what
// misleads it most. Many are left uncertain, as they should be; none is read wrong with
// confidence.
TEST(RollNumberTable, TwinsSideBySideAreNeverReadWrongWithConfidence) {
  const Tally tally = read_cover_table("twins.tsv");
  EXPECT_EQ(tally.wrong, 0) << "wrong reads with full confidence";
  EXPECT_GT(tally.right, 0);
}

}  // namespace
}  // namespace qv
