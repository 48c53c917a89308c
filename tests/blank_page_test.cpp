// The blank test under a document camera's light: shaded, vignetted and dim photographs of
// plain, ruled and pencilled pages (tests/fixtures/make_camera_pages.sh), and pages lit by
// ImageMagick gradients where a fixed grey level would fail.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "barcode/page_analysis.h"
#include "support/images.h"
#include "support/page_fixtures.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

// Prints the page's ink share against the 0.35 % up to which it is blank, so that the margin
// of every case shows in the test's output.
void print_share(const std::string& page, double share) {
  std::printf("  %-42s %6.3f %% ink (blank below 0.35 %%)\n", page.c_str(), 100 * share);
}

TEST(BlankPage, CameraPhotographsUnderEveryLight) {
  // Columns: file, blank (1/0), light.
  for (const auto& row : test::camera_page_rows("blanks.tsv")) {
    ASSERT_EQ(row.size(), 3u);
    SCOPED_TRACE(row[0]);
    const DecodedPage page = test::decode(test::camera_page_dir() / row[0]);
    const double share = page_ink_share(page.grey());
    print_share(row[0] + " (" + row[2] + " light)", share);
    EXPECT_EQ(is_blank_page(page.grey()), row[1] == "1") << 100 * share << " % ink";
  }
}

TEST(BlankPage, PaperUnderUnevenLight) {
  test::TempDir dir;
  // Light falling from grey 235 on the left to grey 77 on the right of a 1600 x 1200 frame.
  const std::vector<std::string> falling = {"-size", "1200x1600", "gradient:gray92-gray30",
                                            "-rotate", "-90"};
  const std::vector<std::string> dim = {"-size", "1600x1200", "xc:gray47"};  // grey 120
  const struct {
    const char* name;
    std::vector<std::string> light;
    int strokes_x;  // left end of six pen strokes, -1 for none
    bool blank;
  } cases[] = {
      {"paper lit dim, grey 120", dim, -1, true},
      {"light falling to a third across the page", falling, -1, true},
      {"pen strokes where that light is bright", falling, 150, false},
      {"pen strokes where that light is dim", falling, 1150, false},
      {"pen strokes on dim paper", dim, 650, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.light;
    if (c.strokes_x >= 0) {
      // Six strokes 300 x 8 px (0.75 % of the frame) reflecting 55 % of the light where
      // they lie, as ink does.
      args.insert(args.end(), {"(", "-size", "1600x1200", "xc:white", "-stroke", "gray55",
                               "-strokewidth", "8"});
      for (int i = 0; i < 6; ++i) {
        const int x = c.strokes_x, y = 200 + 150 * i;
        args.insert(args.end(),
                    {"-draw", "line " + std::to_string(x) + "," + std::to_string(y) + " " +
                                  std::to_string(x + 300) + "," + std::to_string(y + 20)});
      }
      args.insert(args.end(), {")", "-compose", "multiply", "-composite"});
    }
    args.push_back((dir / "page.png").string());
    test::magick(args);
    const DecodedPage page = test::decode(dir / "page.png");
    const double share = page_ink_share(page.grey());
    print_share(c.name, share);
    EXPECT_EQ(is_blank_page(page.grey()), c.blank) << 100 * share << " % ink";
  }
}

}  // namespace
}  // namespace qv
