// What the PDF writer's suites share: checks of a PDF by tools that share no code with the
// writer (qpdf, poppler's pdfimages and pdfinfo), and PdfPages, the page photographs and odd
// image files they write booklets from, made once for the whole test run.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qv::test {

// Runs a checking tool; its output when it exits 0, the empty text (and a failure) otherwise.
std::string tool(const std::string& program, const std::vector<std::string>& args,
                 const std::string& label);

// One row of `pdfimages -list`.
struct ListedImage {
  int page = 0;
  int width = 0, height = 0, components = 0, bits = 0;
  std::string colour, encoding;
  bool operator==(const ListedImage&) const = default;
};
std::ostream& operator<<(std::ostream& os, const ListedImage& i);

// An 8-bit RGB JPEG of width x height on `page`.
ListedImage rgb_jpeg(int page, int width, int height);

// The rows of `pdfimages -list`.
std::vector<ListedImage> list_images(const std::filesystem::path& pdf, const std::string& label);

// "W x H" of every page as pdfinfo reports it.
std::vector<std::string> page_sizes(const std::filesystem::path& pdf, int pages,
                                    const std::string& label);

// qpdf --check passes without a single warning.
void expect_clean(const std::filesystem::path& pdf, const std::string& label);

// Files: landscape.jpg (a 4000 x 3000 cover photograph), portrait.jpg, wide.jpg, square.png,
// alpha.png, grey_alpha.png, grey8.tif, grey16.tif, rgb16.png, cmyk.jpg, page.bmp,
// truncated.jpg (half a JPEG) and notes.jpg (text).
class PdfPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static std::string at(const std::string& name) { return (dir_ / name).string(); }

  static inline std::filesystem::path dir_;
  TempDir work_;  // what a test writes
};

}  // namespace qv::test
