// The booklet PDF writer, checked with tools that share no code with it: qpdf, poppler's
// pdfimages and pdfinfo, ImageMagick's identify and sha256sum.

#include "output/pdf_writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <map>
#include <sstream>

#include "support/images.h"
#include "support/page_fixtures.h"
#include "support/process.h"
#include "support/shared_fixture.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_all(const fs::path& file, std::string_view bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

// Runs a checking tool; its output when it exits 0, the empty text (and a failure) otherwise.
std::string tool(const std::string& program, const std::vector<std::string>& args,
                 const std::string& label) {
  auto r = test::run(program, {args});
  EXPECT_EQ(r.exit_code, 0) << label << ": " << program << " failed: " << r.err << r.out;
  return r.exit_code == 0 ? r.out + r.err : "";
}

struct ListedImage {
  int page = 0;
  int width = 0, height = 0, components = 0, bits = 0;
  std::string colour, encoding;
  bool operator==(const ListedImage&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ListedImage& i) {
  return os << "p" << i.page << " " << i.width << "x" << i.height << " " << i.colour << "/"
            << i.components << "/" << i.bits << " " << i.encoding;
}

ListedImage rgb_jpeg(int page, int width, int height) {
  return {page, width, height, 3, 8, "rgb", "jpeg"};
}

// The rows of `pdfimages -list`.
std::vector<ListedImage> list_images(const fs::path& pdf, const std::string& label) {
  std::istringstream lines(tool("/usr/bin/pdfimages", {"-list", pdf.string()}, label));
  std::vector<ListedImage> images;
  std::string line, type;
  int number = 0;
  for (int header = 0; header < 2 && std::getline(lines, line); ++header) {
  }
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    ListedImage i;
    if (f >> i.page >> number >> type >> i.width >> i.height >> i.colour >> i.components >>
        i.bits >> i.encoding) {
      images.push_back(i);
    }
  }
  return images;
}

// "W x H" of every page as pdfinfo reports it.
std::vector<std::string> page_sizes(const fs::path& pdf, int pages, const std::string& label) {
  std::istringstream lines(
      tool("/usr/bin/pdfinfo", {"-f", "1", "-l", std::to_string(pages), pdf.string()}, label));
  std::vector<std::string> sizes;
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(" size: ");
    if (line.rfind("Page", 0) == 0 && at != std::string::npos) {
      std::string size = line.substr(at + 7, line.find(" pts") - at - 7);
      sizes.push_back(size.substr(size.find_first_not_of(' ')));
    }
  }
  return sizes;
}

// qpdf --check passes without a single warning.
void expect_clean(const fs::path& pdf, const std::string& label) {
  auto r = test::run("/usr/bin/qpdf", {{"--check", pdf.string()}});
  EXPECT_EQ(r.exit_code, 0) << label << ": " << r.out << r.err;
  EXPECT_EQ(r.err, "") << label;
  EXPECT_EQ((r.out + r.err).find("WARNING"), std::string::npos) << label << ": " << r.out;
  EXPECT_NE(r.out.find("No syntax or stream encoding errors found"), std::string::npos)
      << label << ": " << r.out;
}

// Page photographs and odd image files, made once for the whole test run.
class PdfPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = test::shared_fixture("pdf-pages-v1", [](const fs::path& dir) {
      const fs::path photo = test::page_fixture_dir() / "cover_code128.jpg";  // 4000 x 3000
      fs::copy_file(photo, at(dir, "landscape.jpg"));
      test::magick({photo.string(), "-rotate", "90", at(dir, "portrait.jpg")});
      test::magick({"-size", "1000x1000", "gradient:white-navy", at(dir, "square.png")});
      test::magick({photo.string(), "-crop", "2104x1000+900+700", "+repage", at(dir, "wide.jpg")});
      test::magick({"-size", "800x600", "gradient:red-blue", "-alpha", "set", "-channel", "A",
                    "-evaluate", "set", "40%", "+channel", "PNG32:" + at(dir, "alpha.png")});
      test::magick({"-size", "640x480", "gradient:", "-alpha", "set", "-channel", "A", "-evaluate",
                    "set", "60%", "+channel", "-type", "GrayscaleAlpha",
                    at(dir, "grey_alpha.png")});
      test::magick({"-size", "640x480", "gradient:", "-type", "Grayscale", "-depth", "8",
                    at(dir, "grey8.tif")});
      test::magick({"-size", "700x500", "gradient:", "-type", "Grayscale", "-depth", "16",
                    at(dir, "grey16.tif")});
      test::magick({"-size", "900x700", "gradient:red-green", "-depth", "16",
                    "PNG48:" + at(dir, "rgb16.png")});
      test::magick(
          {"-size", "600x800", "gradient:yellow-teal", "-colorspace", "CMYK", at(dir, "cmyk.jpg")});
      test::magick({"-size", "500x300", "gradient:orange-white", "BMP3:" + at(dir, "page.bmp")});
      const std::string bytes = read_all(photo);
      write_all(at(dir, "truncated.jpg"), bytes.substr(0, bytes.size() / 2));
      write_all(at(dir, "notes.jpg"), "these are notes, not a photograph\n");
    });
  }
  static std::string at(const std::string& name) { return at(dir_, name); }
  static std::string at(const fs::path& dir, const std::string& name) {
    return (dir / name).string();
  }

  static inline fs::path dir_;
  test::TempDir work_;  // what a test writes
};

TEST(PdfWriter, TargetLongEdgeTable) {
  const struct {
    std::uint32_t dpi, edge;
  } cases[] = {{180, 2104}, {300, 3507}, {600, 3507}, {0, 1403},          {120, 1403},
               {119, 1403}, {121, 1414}, {200, 2338}, {4294967295u, 3507}};
  for (const auto& c : cases) EXPECT_EQ(target_long_edge(c.dpi), c.edge) << "dpi " << c.dpi;
}

TEST(PdfWriter, JpegQualityTable) {
  const struct {
    int in, out;
  } cases[] = {{30, 55}, {0, 55}, {54, 55}, {55, 55}, {78, 78}, {92, 92}, {95, 92}, {255, 92}};
  for (const auto& c : cases) {
    EXPECT_EQ(clamp_jpeg_quality(std::uint8_t(c.in)), c.out) << "quality " << c.in;
  }
}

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
  for (int length = 20; length <= 40; ++length) inputs.push_back(std::string(length, 'a'));
  for (const auto& in : inputs) {
    // What zlib itself gives at level 9 decides whether compression pays.
    uLongf packed_size = compressBound(in.size());
    std::string packed(packed_size, '\0');
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                        reinterpret_cast<const Bytef*>(in.data()), in.size(), 9),
              Z_OK);
    const bool pays = in.size() > packed_size + 19;
    const auto got = flate_if_worthwhile(in);
    ASSERT_EQ(got.has_value(), pays) << in.size() << " bytes, packed " << packed_size;
    if (!got) continue;
    std::string back(in.size(), '\0');
    uLongf back_size = back.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(back.data()), &back_size,
                         reinterpret_cast<const Bytef*>(got->data()), got->size()),
              Z_OK)
        << in.size() << " bytes";
    EXPECT_EQ(back, in) << in.size() << " bytes";
  }
}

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
    write_all(jpeg, page->jpeg);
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
    if (f >> object >> slash >> generation && slash == '/' && generation == 0 &&
        line.find("uncompressed; offset = ") != std::string::npos) {
      objects.push_back(object);
    }
  }
  return objects;
}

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
    write_all(file, *pdf);

    expect_clean(file, c.name);
    EXPECT_EQ(list_images(file, c.name), c.images) << c.name;
    EXPECT_EQ(page_sizes(file, int(pages.size()), c.name), c.sizes) << c.name;
    const int n = int(pages.size());
    std::vector<int> numbers;
    for (int object = 1; object <= 4 * n + 3; ++object) numbers.push_back(object);
    EXPECT_EQ(xref_objects(file, c.name), numbers) << c.name;
    const std::string trailer =
        tool("/usr/bin/qpdf", {"--show-object=trailer", file.string()}, c.name);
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
  ASSERT_GE(d.size(), tail.size());
  EXPECT_EQ(d.substr(d.size() - tail.size()), tail);
  // Its first entry is the free head of the list, its last one points at itself.
  const std::size_t data = d.size() - tail.size() - 84;
  EXPECT_EQ(d.substr(data, 7), std::string("\x00\x00\x00\x00\x00\xff\xff", 7));
  const std::size_t self = d.rfind(xref_start);
  const std::string last = {
      1, char(self >> 24), char(self >> 16 & 0xff), char(self >> 8 & 0xff), char(self & 0xff), 0,
      0};
  EXPECT_EQ(d.substr(data + 77, 7), last);
}

TEST_F(PdfPages, SameInputsGiveSameBytes) {
  const std::vector<fs::path> pages = {at("landscape.jpg"), at("alpha.png"), at("grey8.tif")};
  auto first = build_booklet_pdf(pages, 180, 78);
  auto second = build_booklet_pdf(pages, 180, 78);
  ASSERT_TRUE(first.ok()) << first.error().full_text();
  ASSERT_TRUE(second.ok()) << second.error().full_text();
  EXPECT_TRUE(*first == *second) << "two builds differ";
  auto other = build_booklet_pdf(pages, 180, 60);
  ASSERT_TRUE(other.ok()) << other.error().full_text();
  EXPECT_FALSE(*first == *other) << "the quality setting changed nothing";
}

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
    expected.push_back(rgb_jpeg(int(pages.size()), c.width, c.height));
  }
  auto pdf = build_booklet_pdf(pages, 180, 78);
  ASSERT_TRUE(pdf.ok()) << pdf.error().full_text();
  const fs::path file = work_ / "sources.pdf";
  write_all(file, *pdf);
  expect_clean(file, "sources");
  const auto listed = list_images(file, "sources");
  ASSERT_EQ(listed.size(), std::size(cases));
  // The dictionary says DeviceRGB; the JPEG data themselves must be three-channel sRGB too.
  const std::string prefix = (work_ / "extracted").string();
  tool("/usr/bin/pdfimages", {"-j", file.string(), prefix}, "extract");
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i], expected[i]) << cases[i].file;
    char name[32];
    std::snprintf(name, sizeof name, "-%03zu.jpg", i);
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
    EXPECT_NEAR(std::stod(page_mean), std::stod(source_mean), 0.02) << cases[i].file;
  }
}

TEST_F(PdfPages, PagesKeepTheirOrder) {
  // Small pages of distinct sizes, more than there are threads.
  std::vector<fs::path> pages;
  std::vector<ListedImage> expected;
  for (int i = 1; i <= 12; ++i) {
    const int w = 200 + 10 * i, h = 300 - 7 * i;
    const std::string name = "order" + std::to_string(i) + ".png";
    test::magick({"-size", std::to_string(w) + "x" + std::to_string(h), "xc:gray", at(name)});
    pages.push_back(at(name));
    expected.push_back(rgb_jpeg(i, w, h));
  }
  pages.push_back(at("landscape.jpg"));
  expected.push_back(rgb_jpeg(13, 2104, 1578));
  auto pdf = build_booklet_pdf(pages, 180, 78);
  ASSERT_TRUE(pdf.ok()) << pdf.error().full_text();
  const fs::path file = work_ / "order.pdf";
  write_all(file, *pdf);
  EXPECT_EQ(list_images(file, "order"), expected);
}

TEST_F(PdfPages, BuildErrorsTable) {
  const std::string missing = at("deleted.jpg"), other_missing = at("also_deleted.jpg");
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
    if (!c.pages.empty()) {
      EXPECT_FALSE(pdf.error().cause.value_or("").empty()) << c.name << ": no cause";
    }
  }
}

TEST_F(PdfPages, WriteBookletReportsTheFileOnDisk) {
  test::TempDir out;
  const fs::path folder = out / "batch one/nested";
  auto written = write_booklet_pdf({at("landscape.jpg"), at("portrait.jpg")}, folder,
                                   " BK2024:00017 ", 180, 78);
  ASSERT_TRUE(written.ok()) << written.error().full_text();
  EXPECT_EQ(written->path, folder / "BK2024_00017.pdf");
  const std::string sums = tool("/usr/bin/sha256sum", {written->path.string()}, "sha256sum");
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
  EXPECT_EQ(again->sha256, written->sha256);
  EXPECT_EQ(read_all(again->path), read_all(written->path));
}

TEST_F(PdfPages, WriteBookletNeverOverwrites) {
  test::TempDir out;
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1736951103)) +
                   std::chrono::milliseconds(250);  // 14:25:03 UTC
  write_all(out / "R-17.pdf", "older booklet");
  const char* expected[] = {"R-17_142503.pdf", "R-17_142503_2.pdf", "R-17_142503_3.pdf"};
  std::map<fs::path, std::string> before = {{out / "R-17.pdf", "older booklet"}};
  for (const char* name : expected) {
    auto written = write_booklet_pdf({at("square.png")}, out.path(), "R-17", 180, 78, now);
    ASSERT_TRUE(written.ok()) << name << ": " << written.error().full_text();
    EXPECT_EQ(written->path, out / name);
    for (const auto& [path, bytes] : before) {
      EXPECT_EQ(read_all(path), bytes) << path << " changed while writing " << name;
    }
    before[written->path] = read_all(written->path);
  }
  auto fallback = write_booklet_pdf({at("square.png")}, out.path(), " ... ", 180, 78, now);
  ASSERT_TRUE(fallback.ok()) << fallback.error().full_text();
  EXPECT_EQ(fallback->path, out / "BOOKLET-1736951103.pdf");
}

TEST_F(PdfPages, WriteBookletErrorsTable) {
  test::TempDir out;
  write_all(out / "plain_file", "x");
  const fs::path missing = out / "gone.jpg";
  // 120 three-byte characters make a name longer than the 255 bytes Linux allows.
  std::string long_stem;
  for (int i = 0; i < 120; ++i) long_stem += "\u0915";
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
      {"name too long",
       {at("square.png")},
       out / "long",
       long_stem,
       "failed to write PDF " + (out / "long" / (long_stem + ".pdf")).string(),
       true},
  };
  for (const auto& c : cases) {
    auto written = write_booklet_pdf(c.pages, c.folder, c.identifier, 180, 78);
    ASSERT_FALSE(written.ok()) << c.name;
    EXPECT_EQ(written.error().message, c.message) << c.name;
    EXPECT_EQ(fs::is_directory(c.folder), c.folder_made) << c.name;
    if (c.folder_made) {
      EXPECT_TRUE(fs::is_empty(c.folder)) << c.name << ": something was left behind";
    }
  }
}

}  // namespace
}  // namespace qv
