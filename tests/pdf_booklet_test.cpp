// Booklet PDFs from every kind of page source, in order, and the booklet files the writer
// leaves on disk, checked with qpdf, poppler's pdfimages, ImageMagick and sha256sum.

#include "output/pdf_writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <sstream>

#include "support/files.h"
#include "support/images.h"
#include "support/pdf_pages.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::expect_clean;
using test::ListedImage;
using test::list_images;
using test::page_sizes;
using test::PdfPages;
using test::read_bytes;
using test::rgb_jpeg;
using test::tool;
using test::write_bytes;

TEST_F(PdfPages, EveryKindOfSourceBecomesAnRgbJpeg) {
  const struct {
    const char* file;
    int width, height;
  } cases[] = {
      {"alpha.png", 800, 600},  {"grey_alpha.png", 640, 480}, {"grey8.tif", 640, 480},
      {"grey16.tif", 700, 500}, {"rgb16.png", 900, 700},      {"cmyk.jpg", 600, 800},
      {"page.bmp", 500, 300},
  };
  std::vector<fs::path> pages;
  std::vector<ListedImage> expected;
  for (const auto& c : cases) {
    pages.push_back(at(c.file));
    // Page numbers start at 1; the path was pushed just before, so size() is already the number of
    // this page.
    expected.push_back(rgb_jpeg(int(pages.size()), c.width, c.height));
  }
  auto pdf = build_booklet_pdf(pages, 180, 78);
  ASSERT_TRUE(pdf.ok()) << pdf.error().full_text();
  const fs::path file = work_ / "sources.pdf";
  write_bytes(file, *pdf);
  expect_clean(file, "sources");
  const auto listed = list_images(file, "sources");
  // Stops the test on a mismatch, because the loop below indexes listed, expected and cases with
  // the same i.
  ASSERT_EQ(listed.size(), std::size(cases));
  // The dictionary says DeviceRGB; the JPEG data themselves must be three-channel sRGB too.
  const std::string prefix = (work_ / "extracted").string();
  // With -j pdfimages writes JPEG streams as they stand, so identify sees the very data embedded
  // in the PDF.
  tool("/usr/bin/pdfimages", {"-j", file.string(), prefix}, "extract");
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i], expected[i]) << cases[i].file;
    // pdfimages counts its output files from 000, so page 1 is in -000.jpg and i fits without an
    // offset.
    char name[32];
    std::snprintf(name, sizeof name, "-%03zu.jpg", i);
    // The first case must print "JPEG srgb 800 600"; a grey or CMYK JPEG would show other
    // channels.
    EXPECT_EQ(tool("/usr/bin/identify", {"-format", "%m %[channels] %w %h", prefix + name},
                   cases[i].file),
              "JPEG srgb " + std::to_string(cases[i].width) + " " + std::to_string(cases[i].height))
        << cases[i].file;
    // Brightness survives: no lost bit depth, no grey taken for alpha, no alpha laid over.
    const std::string source_mean = tool("/usr/bin/convert",
                                         {at(cases[i].file), "-alpha", "off", "-colorspace", "sRGB",
                                          "-format", "%[fx:mean]", "info:"},
                                         cases[i].file);
    const std::string page_mean =
        tool("/usr/bin/identify", {"-format", "%[fx:mean]", prefix + name}, cases[i].file);
    // The mean runs from 0 for black to 1 for white. The source was measured in sRGB with alpha
    // switched off, not blended, to put both on one scale; 0.02 leaves room for JPEG loss and
    // color conversion.
    EXPECT_NEAR(std::stod(page_mean), std::stod(source_mean), 0.02) << cases[i].file;
  }
}

TEST_F(PdfPages, PagesKeepTheirOrder) {
  // Small pages of distinct sizes, more than there are threads.
  std::vector<fs::path> pages;
  std::vector<ListedImage> expected;
  for (int i = 1; i <= 12; ++i) {
    // Width grows while height shrinks, from 210x293 on page 1 to 320x216 on page 12, so no two
    // pages share a size and a swapped pair shows in the listing.
    const int w = 200 + 10 * i, h = 300 - 7 * i;
    const std::string name = "order" + std::to_string(i) + ".png";
    test::magick({"-size", std::to_string(w) + "x" + std::to_string(h), "xc:gray", at(name)});
    pages.push_back(at(name));
    expected.push_back(rgb_jpeg(i, w, h));
  }
  // Page 13 is far larger than the others, so the pages differ in the work they take as well as in
  // size.
  pages.push_back(at("landscape.jpg"));
  expected.push_back(rgb_jpeg(13, 2104, 1578));
  auto pdf = build_booklet_pdf(pages, 180, 78);
  ASSERT_TRUE(pdf.ok()) << pdf.error().full_text();
  const fs::path file = work_ / "order.pdf";
  write_bytes(file, *pdf);
  EXPECT_EQ(list_images(file, "order"), expected);
}

TEST_F(PdfPages, BuildErrorsTable) {
  const std::string missing = at("deleted.jpg"), other_missing = at("also_deleted.jpg");
  // Pages that cannot be opened and pages that cannot be decoded give the same message with the
  // path, which leaves the cause to tell them apart. In the last case also_deleted.jpg comes first
  // in the list and must be the one named, so the order of the list decides, not the order of the
  // names above.
  const struct {
    const char* name;
    std::vector<fs::path> pages;
    std::string message;
  } cases[] = {
      {"no pages", {}, "cannot build PDF with 0 pages"},
      {"deleted page", {missing}, "failed to open scan frame " + missing},
      {"deleted second page", {at("square.png"), missing}, "failed to open scan frame " + missing},
      {"text with a .jpg name", {at("notes.jpg")}, "failed to open scan frame " + at("notes.jpg")},
      {"truncated photograph",
       {at("square.png"), at("truncated.jpg")},
       "failed to open scan frame " + at("truncated.jpg")},
      {"a folder", {dir_}, "failed to open scan frame " + dir_.string()},
      // The first page fails only after decoding half a photograph, the second at once: the
      // first one in page order is still the one reported.
      {"first failure in page order",
       {at("truncated.jpg"), missing, other_missing},
       "failed to open scan frame " + at("truncated.jpg")},
      {"two deleted pages", {other_missing, missing}, "failed to open scan frame " + other_missing},
  };
  for (const auto& c : cases) {
    auto pdf = build_booklet_pdf(c.pages, 180, 78);
    ASSERT_FALSE(pdf.ok()) << c.name;
    EXPECT_EQ(pdf.error().message, c.message) << c.name;
    // An empty page list fails without any file being involved, so no cause is asked of it.
    // value_or makes an absent cause count as an empty one.
    if (!c.pages.empty()) {
      EXPECT_FALSE(pdf.error().cause.value_or("").empty()) << c.name << ": no cause";
    }
  }
}

TEST_F(PdfPages, WriteBookletReportsTheFileOnDisk) {
  test::TempDir out;
  // Neither level exists yet, so the writer has to create both.
  const fs::path folder = out / "batch one/nested";
  // The spaces around the identifier are dropped and the colon becomes an underscore, which gives
  // BK2024_00017.pdf.
  auto written = write_booklet_pdf({at("landscape.jpg"), at("portrait.jpg")}, folder,
                                   " BK2024:00017 ", 180, 78);
  ASSERT_TRUE(written.ok()) << written.error().full_text();
  EXPECT_EQ(written->path, folder / "BK2024_00017.pdf");
  const std::string sums = tool("/usr/bin/sha256sum", {written->path.string()}, "sha256sum");
  // sha256sum prints 64 hex digits and then the file name. It reads the finished file, so the
  // reported hash must match the bytes on disk.
  EXPECT_EQ(written->sha256, sums.substr(0, 64));
  EXPECT_EQ(written->size, fs::file_size(written->path));
  expect_clean(written->path, "written booklet");
  // Nothing else is left in the folder (no temporary file).
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 1u);
  // The same pages and settings give the same file.
  auto again = write_booklet_pdf({at("landscape.jpg"), at("portrait.jpg")}, out / "other",
                                 "BK2024_00017", 180, 78);
  ASSERT_TRUE(again.ok()) << again.error().full_text();
  // The folder and the spelling of the identifier differ here, so neither they nor the time of
  // writing may leave a trace in the PDF.
  EXPECT_EQ(again->sha256, written->sha256);
  EXPECT_EQ(read_bytes(again->path), read_bytes(written->path));
}

TEST_F(PdfPages, WriteBookletNeverOverwrites) {
  test::TempDir out;
  // A fixed time makes the names predictable; the extra 250 ms must not show, as names go by whole
  // seconds.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1736951103)) +
                   std::chrono::milliseconds(250);  // 14:25:03 UTC
  write_bytes(out / "R-17.pdf", "older booklet");
  // R-17.pdf is taken, so the first booklet gets the time added. As now stays the same, later ones
  // collide with that name too and count on from _2.
  const char* expected[] = {"R-17_142503.pdf", "R-17_142503_2.pdf", "R-17_142503_3.pdf"};
  // Holds the path and content of the files so far. Each round adds its own after the comparison,
  // so the third round checks three older files.
  std::map<fs::path, std::string> before = {{out / "R-17.pdf", "older booklet"}};
  for (const char* name : expected) {
    auto written = write_booklet_pdf({at("square.png")}, out.path(), "R-17", 180, 78, now);
    ASSERT_TRUE(written.ok()) << name << ": " << written.error().full_text();
    EXPECT_EQ(written->path, out / name);
    for (const auto& [path, bytes] : before) {
      EXPECT_EQ(read_bytes(path), bytes) << path << " changed while writing " << name;
    }
    before[written->path] = read_bytes(written->path);
  }
  // Cleaning leaves nothing usable of this identifier, so the name is built from BOOKLET- and the
  // seconds of now.
  auto fallback = write_booklet_pdf({at("square.png")}, out.path(), " ... ", 180, 78, now);
  ASSERT_TRUE(fallback.ok()) << fallback.error().full_text();
  EXPECT_EQ(fallback->path, out / "BOOKLET-1736951103.pdf");
}

TEST_F(PdfPages, WriteBookletErrorsTable) {
  test::TempDir out;
  // A regular file standing where a directory is needed makes creating the folder fail whatever
  // the user's permissions.
  write_bytes(out / "plain_file", "x");
  const fs::path missing = out / "gone.jpg";
  // folder_made tells how far the writer gets: the folder is created before the pages are checked,
  // so even an empty page list leaves a folder, with no file in it.
  const struct {
    const char* name;
    std::vector<fs::path> pages;
    fs::path folder;
    std::string identifier;
    std::string message;
    bool folder_made;
  } cases[] = {
      {"folder below a file",
       {at("square.png")},
       out / "plain_file/batch",
       "BK1",
       "failed to create output dir " + (out / "plain_file/batch").string(),
       false},
      {"no pages", {}, out / "empty", "BK1", "cannot build PDF with 0 pages", true},
      {"deleted page",
       {at("square.png"), missing},
       out / "failed",
       "BK1",
       "failed to open scan frame " + missing.string(),
       true},
  };
  for (const auto& c : cases) {
    auto written = write_booklet_pdf(c.pages, c.folder, c.identifier, 180, 78);
    ASSERT_FALSE(written.ok()) << c.name;
    // Errors from building the PDF come through with the same text that build_booklet_pdf gives.
    EXPECT_EQ(written.error().message, c.message) << c.name;
    EXPECT_EQ(fs::is_directory(c.folder), c.folder_made) << c.name;
    // fs::is_empty throws for a path that does not exist, so it is asked only where a folder is
    // expected.
    if (c.folder_made) {
      EXPECT_TRUE(fs::is_empty(c.folder)) << c.name << ": something was left behind";
    }
  }
}

}  // namespace
}  // namespace qv
