// Page analysis on realistic page photographs: every fixture of tests/fixtures, read as the
// station reads it, against what its generator says it carries.

#include <gtest/gtest.h>

#include <sstream>

#include "barcode/page_analysis.h"
#include "support/page_fixtures.h"

namespace qv {
namespace {

std::vector<std::string> split_bar(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string part; std::getline(in, part, '|');) out.push_back(part);
  return out;
}

TEST(PagePhotographs, EachFixtureReadsAsExpected) {
  for (const auto& f : test::page_fixtures()) {
    SCOPED_TRACE(f.file);
    const bool roll_page = f.kind == "roll";
    auto page = analyze_page({test::page_fixture_dir() / f.file, "t", roll_page, {}});
    if (f.kind == "notimage") {
      EXPECT_FALSE(page.ok()) << "decoded a file that is not an image";
      continue;
    }
    ASSERT_TRUE(page.ok()) << page.error().full_text();
    if (f.barcode == "-") {
      EXPECT_EQ(page->detected_barcode, std::nullopt);
    } else {
      // A page with several codes may give any one of them, with that code's type.
      const auto texts = split_bar(f.barcode), types = split_bar(f.barcode_type);
      ASSERT_TRUE(page->detected_barcode);
      std::size_t i = 0;
      while (i < texts.size() && texts[i] != *page->detected_barcode) ++i;
      ASSERT_LT(i, texts.size()) << "read " << *page->detected_barcode;
      EXPECT_EQ(page->detected_barcode_type, types[i]);
    }
    if (roll_page) {
      EXPECT_EQ(page->detected_roll_number, f.roll);
    }
    if (f.blank != "-") {
      EXPECT_EQ(page->is_blank, f.blank == "1");
    }
  }
}

}  // namespace
}  // namespace qv
