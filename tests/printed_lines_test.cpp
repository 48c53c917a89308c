// Printed lines told from handwriting before anything is recognised, and what that spares the
// roll-number reader: a page of handwriting is not read at all, and an early cover among such
// pages is still seen, with its roll number, by the drift test of roll-number naming.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <variant>

#include "barcode/page_analysis.h"
#include "barcode/printed_lines.h"
#include "imaging/resample.h"
#include "splitter/splitter.h"
#include "support/images.h"
#include "support/page_fixtures.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// The lines of `file`, found on the copy the roll-number reader works on (at most 1600 pixels
// wide), in the pixels of that copy.
std::vector<PixelBox> lines_of(const fs::path& file) {
  const DecodedPage page = test::decode(file);
  const GreyView grey = page.grey();
  if (grey.width <= 1600) return find_printed_lines(grey);
  const GreyImage copy =
      resize_grey(grey, fit_inside(grey.width, grey.height, 1600, grey.height * 1600 / grey.width));
  return find_printed_lines(copy.view());
}

// A line of a form, printed in DejaVu Sans on paper, photographed as the case says.
TEST(PrintedLines, AFormsLineIsFoundHoweverItWasPhotographed) {
  test::TempDir dir;
  const struct {
    const char* name;
    std::vector<std::string> shot;  // ImageMagick options after the text is drawn
  } cases[] = {
      {"sharp", {}},
      {"blurred until its letters touch", {"-blur", "0x2.2"}},
      {"turned by 3 degrees", {"-background", "#f2f0ea", "-rotate", "3"}},
      {"dim and noisy", {"-level", "0%,70%", "-seed", "7", "-attenuate", "0.6", "+noise",
                         "Gaussian"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / "form.png";
    std::vector<std::string> args = {"-size", "1600x1200", "xc:#f2f0ea", "-font", test::kFont,
                                     "-fill", "#1c1c1c", "-pointsize", "26", "-annotate",
                                     "+120+300", "Roll No: 2024CS-117"};
    args.insert(args.end(), c.shot.begin(), c.shot.end());
    args.push_back(file.string());
    test::magick(args);
    const auto lines = lines_of(file);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_GT(lines[0].width, 250u) << "the whole line, not a piece of it";
    EXPECT_NEAR(lines[0].top + lines[0].height / 2.0, 290.0, 40.0);
  }
}

// Answer pages written edge to edge and lightly written ones: no printed line there that can
// carry a roll number, so the reader finds none on them; the covers of the same generator keep
// theirs.
TEST(PrintedLines, AnswerPagesHaveNoneAndTheirRollNumberIsNotRead) {
  for (const auto& f : test::page_fixtures()) {
    if (f.kind != "interior" && f.kind != "roll") continue;
    SCOPED_TRACE(f.file);
    const fs::path file = test::page_fixture_dir() / f.file;
    if (f.kind == "roll") {
      EXPECT_GE(lines_of(file).size(), 2u) << "the title and the roll number's line";
    }
    auto page = analyze_page({file, "t", true, {}});
    ASSERT_TRUE(page.ok()) << page.error().full_text();
    EXPECT_EQ(page->detected_roll_number, f.roll == "-" ? OptText() : OptText(f.roll));
  }
}

// In roll-number naming, a cover that arrives among answer pages before its booklet is full is
// an early cover: the reader still sees its roll number, and the drift test stops on it.
TEST(PrintedLines, AnEarlyCoverAmongDenseAnswerPagesIsSeen) {
  const fs::path camera = test::camera_page_dir();
  const fs::path pages = test::page_fixture_dir();
  Splitter splitter("with_count", "roll_number", "S-", 1, 5, 2);
  const std::vector<fs::path> shots = {camera / "cover_02.jpg", pages / "dense_lines14.jpg",
                                       pages / "dense_lines24.jpg", pages / "dense_diagram.jpg",
                                       camera / "cover_03.jpg"};
  std::vector<PageOutcome> outcomes;
  std::uint32_t index = 0;
  for (const fs::path& shot : shots) {
    auto page = analyze_page({shot, "t", true, {}});
    ASSERT_TRUE(page.ok()) << page.error().full_text();
    page->page_index = ++index;
    outcomes.push_back(splitter.on_page(*page));
  }
  ASSERT_TRUE(std::holds_alternative<PageDrifted>(outcomes.back()));
  const DriftAlert& alert = std::get<PageDrifted>(outcomes.back()).alert;
  EXPECT_EQ(alert.kind, "early_cover");
  EXPECT_EQ(alert.incoming_barcode, "19ZOO-2051");
  EXPECT_EQ(alert.actual_pages, 4u);
  for (std::size_t i = 0; i + 1 < outcomes.size(); ++i) {
    EXPECT_FALSE(std::holds_alternative<PageDrifted>(outcomes[i])) << "page " << i + 1;
  }
}

}  // namespace
}  // namespace qv
