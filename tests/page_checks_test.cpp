// The page checks on photographed pages (tests/fixtures/make_camera_pages.sh and make_pages.sh):
// double shots and pages blurred past reading are warned, sharp pages and different pages are
// not. Each page's measures are printed, to show how far every page sits from the lines drawn.

#include "barcode/page_checks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "support/images.h"
#include "support/page_fixtures.h"

namespace qv {
namespace {

PageMeasures measured(const std::filesystem::path& file) {
  return measure_page(test::decode(file).grey());
}

void print(const std::string& file, const PageMeasures& m, std::optional<double> likeness) {
  std::printf("%-22s sharpness %5.3f over %6u edges  likeness %6.3f\n", file.c_str(),
              m.sharpness.value_or(-1), m.edges, likeness.value_or(-2));
}

TEST(PageChecks, DoubleShotsAndUnreadableBlurAreWarnedAndNothingElse) {
  std::map<std::string, PageMeasures> seen;
  for (const auto& row : test::camera_page_rows("checks.tsv")) {
    ASSERT_EQ(row.size(), 4u);
    const std::string& file = row[0];
    const PageMeasures m = measured(test::camera_page_dir() / file);
    std::optional<double> likeness;
    if (row[1] != "-") {
      ASSERT_TRUE(seen.contains(row[1])) << row[1];
      likeness = fingerprint_likeness(seen[row[1]].fingerprint, m.fingerprint);
      ASSERT_TRUE(likeness) << file;
      if (row[2] != "-") {
        EXPECT_EQ(same_photograph(seen[row[1]].fingerprint, m.fingerprint), row[2] == "1")
            << file << " after " << row[1] << ": likeness " << *likeness;
      }
    }
    print(file, m, likeness);
    EXPECT_EQ(is_blurred(m), row[3] == "1")
        << file << ": sharpness " << m.sharpness.value_or(-1) << " over " << m.edges << " edges";
    seen[file] = m;
  }
}

// Every other photographed page of the fixtures is readable: the covers (some shot with the
// camera's own slight blur), blank and pencilled pages under every light, and the pages of
// make_pages.sh at 12 MP.
TEST(PageChecks, ReadablePagesAreNotTakenForBlurred) {
  std::vector<std::filesystem::path> files;
  for (const char* list : {"covers.tsv", "twins.tsv", "blanks.tsv"}) {
    for (const auto& row : test::camera_page_rows(list))
      files.push_back(test::camera_page_dir() / row[0]);
  }
  for (const auto& fixture : test::page_fixtures()) {
    if (fixture.kind != "notimage") files.push_back(test::page_fixture_dir() / fixture.file);
  }
  for (const auto& file : files) {
    const PageMeasures m = measured(file);
    print(file.filename().string(), m, std::nullopt);
    EXPECT_FALSE(is_blurred(m)) << file << ": sharpness " << m.sharpness.value_or(-1);
  }
}

// Which page pairs are called one photograph: the same fingerprint is, unless both pages are
// blank (blank sheets are alike); a page without a fingerprint (from before a restart) is
// compared with nothing; the warning is given once and goes first.
TEST(PageChecks, SecondShotWarning) {
  const PageMeasures a = measured(test::camera_page_dir() / "check_a_1.jpg");
  const PageMeasures b = measured(test::camera_page_dir() / "check_b_1.jpg");
  auto page = [](const PageMeasures& m, bool blank, std::vector<std::string> warnings = {}) {
    Page p;
    p.fingerprint = m.fingerprint;
    p.is_blank = blank;
    p.warnings = std::move(warnings);
    return p;
  };
  const std::vector<std::string> none, same = {"same_as_previous"},
                                       both = {"same_as_previous", "blurred"};
  struct Case {
    const char* name;
    Page previous, page;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"the same photograph", page(a, false), page(a, false), same},
      {"a different page", page(a, false), page(b, false), none},
      {"two blank pages", page(a, true), page(a, true), none},
      {"one blank page", page(a, true), page(a, false), same},
      {"no fingerprint before", Page{}, page(a, false), none},
      {"already blurred", page(a, false), page(a, false, {"blurred"}), both},
      {"already warned", page(a, false), page(a, false, same), same},
  };
  for (const auto& c : cases) {
    Page p = c.page;
    warn_if_shot_again(c.previous, p);
    EXPECT_EQ(p.warnings, c.expected) << c.name;
  }
}

// Pages too small or odd to measure: no fingerprint, no verdict, no crash.
TEST(PageChecks, TinyAndFlatImages) {
  const std::vector<std::uint8_t> white(64 * 48, 255);
  const std::vector<std::uint8_t> one(1, 0);
  const GreyView views[] = {{white.data(), 64, 48, 64}, {one.data(), 1, 1, 1}, {}};
  for (const GreyView& v : views) {
    const PageMeasures m = measure_page(v);
    EXPECT_TRUE(m.fingerprint.empty()) << v.width;
    EXPECT_FALSE(m.sharpness) << v.width;
    EXPECT_FALSE(is_blurred(m)) << v.width;
    EXPECT_FALSE(fingerprint_likeness(m.fingerprint, m.fingerprint)) << v.width;
  }
  const PageFingerprint flat(kFingerprintColumns * kFingerprintRows, 0);
  EXPECT_FALSE(same_photograph(flat, flat)) << "a page with no detail is like no other";
}

}  // namespace
}  // namespace qv
