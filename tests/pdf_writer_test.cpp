// The booklet PDF writer's settings and the document it builds, checked with tools that share
// no code with it: qpdf, poppler's pdfimages and pdfinfo, ImageMagick's identify. The pages a
// booklet is built from and the booklet files it writes: pdf_booklet_test.cpp.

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

// The resolution is held to 120 to 300 dpi before it sets the edge: 0 and 119 give the 1403 pixels
// of 120 dpi, 600 gives the 3507 of 300. 121 gives 1414, so the lower bound sits exactly at 120.
// The largest 32-bit value shows that no product overflows on the way.
TEST(PdfWriter, TargetLongEdgeTable) {
  const struct {
    std::uint32_t dpi, edge;
  } cases[] = {{180, 2104}, {300, 3507}, {600, 3507}, {0, 1403},          {120, 1403},
               {119, 1403}, {121, 1414}, {200, 2338}, {4294967295u, 3507}};
  for (const auto& c : cases) EXPECT_EQ(target_long_edge(c.dpi), c.edge) << "dpi " << c.dpi;
}

// Quality is clamped to 55 to 92, both ends included: 54 becomes 55, 95 becomes 92, and 78 passes
// unchanged. 255 is the largest value the argument's type can hold.
TEST(PdfWriter, JpegQualityTable) {
  const struct {
    int in, out;
  } cases[] = {{30, 55}, {0, 55}, {54, 55}, {55, 55}, {78, 78}, {92, 92}, {95, 92}, {255, 92}};
  for (const auto& c : cases) {
    EXPECT_EQ(clamp_jpeg_quality(std::uint8_t(c.in)), c.out) << "quality " << c.in;
  }
}

// The text has just enough digits to name the float again: 0.1f prints as 0.1, not the longer
// decimal it has when widened to double. Very large and very small values are written out in full,
// since PDF numbers have no exponent form, and a whole number such as 12 gets no decimal point.
TEST(PdfWriter, RealsAreShortestSinglePrecision) {
  const struct {
    float value;
    const char* text;
  } cases[] = {{595.28f, "595.28"}, {841.89f, "841.89"},    {0.5f, "0.5"},       {12.0f, "12"},
               {0.1f, "0.1"},       {1e10f, "10000000000"}, {1e-7f, "0.0000001"}};
  for (const auto& c : cases) EXPECT_EQ(pdf_real(c.value), c.text) << c.text;
}

TEST(PdfWriter, FlateOnlyWhenItSavesMoreThan19Bytes) {
  std::vector<std::string> inputs = {"q\n841.89 0 0 595.28 0 0 cm\n/Im0 Do\nQ", "",
                                     std::string(2000, 'q') + "Q"};
  // Runs of one letter pack to nearly the same few bytes whatever their length, so the saving
  // grows by about a byte per step and passes 19 somewhere between 20 and 40. That tests both
  // sides of the threshold closely.
  for (int length = 20; length <= 40; ++length) inputs.push_back(std::string(length, 'a'));
  for (const auto& in : inputs) {
    // What zlib itself gives at level 9 decides whether compression pays.
    uLongf packed_size = compressBound(in.size());
    // The buffer keeps its full upper-bound size; compress2 takes the capacity in packed_size and
    // leaves the real length there, so only packed_size is meaningful afterwards.
    std::string packed(packed_size, '\0');
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                        reinterpret_cast<const Bytef*>(in.data()), in.size(), 9),
              Z_OK);
    // The 19 is added on the right because the subtraction would wrap around for the empty input,
    // whose packed form is larger than itself. A saving of exactly 19 bytes does not count.
    const bool pays = in.size() > packed_size + 19;
    const auto got = flate_if_worthwhile(in);
    ASSERT_EQ(got.has_value(), pays) << in.size() << " bytes, packed " << packed_size;
    if (!got) continue;
    // uncompress needs the output size beforehand, so the buffer has the input's length. Longer
    // output makes the call fail, and shorter output leaves zero bytes at the end that the
    // comparison catches.
    std::string back(in.size(), '\0');
    uLongf back_size = back.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(back.data()), &back_size,
                         reinterpret_cast<const Bytef*>(got->data()), got->size()),
              Z_OK)
        << in.size() << " bytes";
    EXPECT_EQ(back, in) << in.size() << " bytes";
  }
}

// The long edge is brought down to the target and the other side follows in proportion, rounded to
// the nearest pixel: at 300 dpi a 4:3 page would be 2630.25 high and gets 2630. An image whose
// long edge is already below the target keeps its size, as the 1000 pixel square does.
TEST_F(PdfPages, EncodedSizesAndQualityTable) {
  const struct {
    const char* file;
    std::uint32_t dpi;
    int quality;
    std::uint32_t width, height;
    int encoded_quality;
  } cases[] = {
      {"landscape.jpg", 180, 78, 2104, 1578, 78}, {"portrait.jpg", 180, 78, 1578, 2104, 78},
      {"landscape.jpg", 300, 30, 3507, 2630, 55}, {"landscape.jpg", 600, 95, 3507, 2630, 92},
      {"portrait.jpg", 0, 78, 1052, 1403, 78},    {"square.png", 180, 78, 1000, 1000, 78},
      {"wide.jpg", 180, 60, 2104, 1000, 60},      {"wide.jpg", 120, 78, 1403, 667, 78},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.file) + " at " + std::to_string(c.dpi) + " dpi, q" +
                              std::to_string(c.quality);
    auto page = encode_page(at(c.file), target_long_edge(c.dpi),
                            clamp_jpeg_quality(std::uint8_t(c.quality)));
    ASSERT_TRUE(page.ok()) << label << ": " << page.error().full_text();
    EXPECT_EQ(page->width, c.width) << label;
    EXPECT_EQ(page->height, c.height) << label;
    const fs::path jpeg = work_ / "encoded.jpg";
    write_bytes(jpeg, page->jpeg);
    // identify estimates the quality from the quantisation tables: exact for libjpeg's.
    const std::string facts =
        tool("/usr/bin/identify", {"-format", "%m %w %h %[channels] %Q", jpeg.string()}, label);
    std::ostringstream want;
    want << "JPEG " << c.width << " " << c.height << " srgb " << c.encoded_quality;
    EXPECT_EQ(facts, want.str()) << label;
  }
}

// The object numbers qpdf finds in the cross-reference data, with "uncompressed" offsets.
std::vector<int> xref_objects(const fs::path& pdf, const std::string& label) {
  std::istringstream lines(tool("/usr/bin/qpdf", {"--show-xref", pdf.string()}, label));
  std::vector<int> objects;
  for (std::string line; std::getline(lines, line);) {
    int object = 0, generation = -1;
    char slash = 0;
    std::istringstream f(line);
    // A wanted line starts like "5/0:", which reads as object, slash and generation. Entries held
    // in an object stream lack the "uncompressed" text and are left out, so a document that used
    // such streams would fail the comparison with the full list of numbers.
    if (f >> object >> slash >> generation && slash == '/' && generation == 0 &&
        line.find("uncompressed; offset = ") != std::string::npos) {
      objects.push_back(object);
    }
  }
  return objects;
}

// The page is A4, turned to landscape only for an image wider than it is high; the square one gets
// portrait.
TEST_F(PdfPages, DocumentsPassIndependentChecks) {
  const std::string landscape = "841.89 x 595.28", portrait = "595.28 x 841.89";
  const struct {
    const char* name;
    std::vector<std::string> files;
    std::vector<ListedImage> images;
    std::vector<std::string> sizes;
  } cases[] = {
      {"landscape then portrait",
       {"landscape.jpg", "portrait.jpg"},
       {rgb_jpeg(1, 2104, 1578), rgb_jpeg(2, 1578, 2104)},
       {landscape, portrait}},
      {"with a square that is not enlarged",
       {"landscape.jpg", "portrait.jpg", "square.png"},
       {rgb_jpeg(1, 2104, 1578), rgb_jpeg(2, 1578, 2104), rgb_jpeg(3, 1000, 1000)},
       {landscape, portrait, portrait}},
      {"one wide page kept as it is", {"wide.jpg"}, {rgb_jpeg(1, 2104, 1000)}, {landscape}},
  };
  for (const auto& c : cases) {
    std::vector<fs::path> pages;
    for (const auto& f : c.files) pages.push_back(at(f));
    auto pdf = build_booklet_pdf(pages, 180, 78);
    ASSERT_TRUE(pdf.ok()) << c.name << ": " << pdf.error().full_text();
    const fs::path file = work_ / "document.pdf";
    write_bytes(file, *pdf);

    expect_clean(file, c.name);
    EXPECT_EQ(list_images(file, c.name), c.images) << c.name;
    EXPECT_EQ(page_sizes(file, int(pages.size()), c.name), c.sizes) << c.name;
    const int n = int(pages.size());
    std::vector<int> numbers;
    // Numbering is fixed by the page count n: 1 is the page tree, each page takes four numbers,
    // then come the catalog at 4n + 2 and the cross-reference stream at 4n + 3. Two pages
    // therefore use objects 1 to 11.
    for (int object = 1; object <= 4 * n + 3; ++object) numbers.push_back(object);
    EXPECT_EQ(xref_objects(file, c.name), numbers) << c.name;
    const std::string trailer =
        tool("/usr/bin/qpdf", {"--show-object=trailer", file.string()}, c.name);
    // /Size counts the free object 0 too, hence 4n + 4, or 12 for two pages. The space after the
    // number keeps 12 from matching 120.
    EXPECT_NE(trailer.find("/Size " + std::to_string(4 * n + 4) + " "), std::string::npos)
        << c.name << ": " << trailer;
    EXPECT_NE(trailer.find("/Root " + std::to_string(4 * n + 2) + " 0 R"), std::string::npos)
        << c.name << ": " << trailer;
    EXPECT_NE(trailer.find("/Type /XRef"), std::string::npos) << c.name << ": " << trailer;
    // What each object is, by its number.
    const auto object = [&](int number) {
      return tool("/usr/bin/qpdf", {"--show-object=" + std::to_string(number), file.string()},
                  c.name);
    };
    EXPECT_NE(object(1).find("/Type /Pages"), std::string::npos) << c.name;
    EXPECT_NE(object(4 * n + 2).find("/Type /Catalog"), std::string::npos) << c.name;
    // Page k owns image 4k - 2, content 4k - 1, resources 4k and the page object 4k + 1. For page
    // 2 these are 6, 7, 8 and 9, and the references between them must follow the same sums.
    for (int k = 1; k <= n; ++k) {
      const std::string label = std::string(c.name) + ", page " + std::to_string(k);
      EXPECT_NE(object(4 * k - 2).find("/Subtype /Image"), std::string::npos) << label;
      EXPECT_NE(object(4 * k).find("/Im0 " + std::to_string(4 * k - 2) + " 0 R"), std::string::npos)
          << label;
      EXPECT_NE(object(4 * k + 1).find("/Contents " + std::to_string(4 * k - 1) + " 0 R"),
                std::string::npos)
          << label;
    }
  }
}

TEST_F(PdfPages, ExactObjectLayout) {
  auto pdf = build_booklet_pdf({at("square.png"), at("wide.jpg")}, 180, 78);
  ASSERT_TRUE(pdf.ok()) << pdf.error().full_text();
  const std::string& d = *pdf;
  // These 24 bytes run from the header straight into object 1, so even a comment line between them
  // would fail here.
  EXPECT_EQ(d.substr(0, 24), "%PDF-1.5\n1 0 obj\n<< /Typ");
  const char* pieces[] = {
      "\n1 0 obj\n<< /Type /Pages /Kids [5 0 R 9 0 R] /Count 2 >>\nendobj\n",
      "2 0 obj\n<< /Type /XObject /Subtype /Image /Width 1000 /Height 1000 "
      "/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode /Length ",
      "\nendstream\nendobj\n3 0 obj\n<< /Length 36 >>\nstream\nq\n595.28 0 0 841.89 0 0 cm\n/Im0 "
      "Do\nQ"
      "\nendstream\nendobj\n4 0 obj\n<< /XObject << /Im0 2 0 R >> >>\nendobj\n"
      "5 0 obj\n<< /Type /Page /Parent 1 0 R /MediaBox [0 0 595.28 841.89] /Resources 4 0 R "
      "/Contents 3 0 R >>\nendobj\n6 0 obj\n<< /Type /XObject /Subtype /Image /Width 2104 "
      "/Height 1000 ",
      "\nendstream\nendobj\n7 0 obj\n<< /Length 36 >>\nstream\nq\n841.89 0 0 595.28 0 0 cm\n/Im0 "
      "Do\nQ"
      "\nendstream\nendobj\n8 0 obj\n<< /XObject << /Im0 6 0 R >> >>\nendobj\n"
      "9 0 obj\n<< /Type /Page /Parent 1 0 R /MediaBox [0 0 841.89 595.28] /Resources 8 0 R "
      "/Contents 7 0 R >>\nendobj\n10 0 obj\n<< /Type /Catalog /Pages 1 0 R >>\nendobj\n"
      "11 0 obj\n<< /Type /XRef /Size 12 /Index [0 12] /W [1 4 2] /Root 10 0 R /Length 84 >>"
      "\nstream\n",
  };
  // Each search starts where the last match ended, which enforces the order. A missing piece
  // leaves the position alone, so the later ones are still looked for.
  std::size_t from = 0;
  for (const char* piece : pieces) {
    const auto at = d.find(piece, from);
    EXPECT_NE(at, std::string::npos) << "missing in order: " << piece;
    if (at != std::string::npos) from = at + std::strlen(piece);
  }
  // The image data are JPEG, unchanged, right after "stream".
  EXPECT_NE(d.find("stream\n\xff\xd8\xff"), std::string::npos);
  // The tail points at the cross-reference stream object.
  const std::string xref_start = "11 0 obj\n";
  const std::string tail =
      "\nendstream\nendobj\nstartxref\n" + std::to_string(d.rfind(xref_start)) + "\n%%EOF\n";
  // Without this check a document shorter than the tail would make the subtraction below wrap
  // around.
  ASSERT_GE(d.size(), tail.size());
  EXPECT_EQ(d.substr(d.size() - tail.size()), tail);
  // Its first entry is the free head of the list, its last one points at itself.
  const std::size_t data = d.size() - tail.size() - 84;
  // The explicit length is needed because the text begins with zero bytes.
  EXPECT_EQ(d.substr(data, 7), std::string("\x00\x00\x00\x00\x00\xff\xff", 7));
  const std::size_t self = d.rfind(xref_start);
  // Type 1 marks an object in use, followed by its offset with the highest byte first and
  // generation 0. Entry 11 starts at byte 77, which is 11 times 7.
  const std::string last = {
      1, char(self >> 24), char(self >> 16 & 0xff), char(self >> 8 & 0xff), char(self & 0xff), 0,
      0};
  EXPECT_EQ(d.substr(data + 77, 7), last);
}

// A creation time or random identifier in the document would break this test.
TEST_F(PdfPages, SameInputsGiveSameBytes) {
  const std::vector<fs::path> pages = {at("landscape.jpg"), at("alpha.png"), at("grey8.tif")};
  auto first = build_booklet_pdf(pages, 180, 78);
  auto second = build_booklet_pdf(pages, 180, 78);
  ASSERT_TRUE(first.ok()) << first.error().full_text();
  ASSERT_TRUE(second.ok()) << second.error().full_text();
  // Comparing inside EXPECT_TRUE keeps a failure from printing two whole binary documents.
  EXPECT_TRUE(*first == *second) << "two builds differ";
  // Only the quality differs here, so the change in bytes shows that the setting reaches the
  // encoder.
  auto other = build_booklet_pdf(pages, 180, 60);
  ASSERT_TRUE(other.ok()) << other.error().full_text();
  EXPECT_FALSE(*first == *other) << "the quality setting changed nothing";
}

}  // namespace
}  // namespace qv
