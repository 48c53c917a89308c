#include "support/pdf_pages.h"

#include <sstream>

#include "support/files.h"
#include "support/images.h"
#include "support/page_fixtures.h"
#include "support/process.h"
#include "support/shared_fixture.h"

namespace qv::test {

namespace fs = std::filesystem;

std::string tool(const std::string& program, const std::vector<std::string>& args,
                 const std::string& label) {
  // ImageMagick's identify and convert among them run on one thread; the others ignore it.
  auto r = run(program, {args, magick_env()});
  EXPECT_EQ(r.exit_code, 0) << label << ": " << program << " failed: " << r.err << r.out;
  return r.exit_code == 0 ? r.out + r.err : "";
}

std::ostream& operator<<(std::ostream& os, const ListedImage& i) {
  return os << "p" << i.page << " " << i.width << "x" << i.height << " " << i.colour << "/"
            << i.components << "/" << i.bits << " " << i.encoding;
}

ListedImage rgb_jpeg(int page, int width, int height) {
  // The order is that of the struct's members: after width and height come 3 components and 8
  // bits, then the two texts.
  return {page, width, height, 3, 8, "rgb", "jpeg"};
}

std::vector<ListedImage> list_images(const fs::path& pdf, const std::string& label) {
  std::istringstream lines(tool("/usr/bin/pdfimages", {"-list", pdf.string()}, label));
  std::vector<ListedImage> images;
  std::string line, type;
  int number = 0;
  // Skips the column names and the dashed rule below them.
  for (int header = 0; header < 2 && std::getline(lines, line); ++header) {
  }
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    ListedImage i;
    // Reads the first nine columns and ignores the rest of the line. The image number and type are
    // read only to reach the width, so a soft mask is listed as a row like any image. A line that
    // does not fit the columns is dropped.
    if (f >> i.page >> number >> type >> i.width >> i.height >> i.colour >> i.components >>
        i.bits >> i.encoding) {
      images.push_back(i);
    }
  }
  return images;
}

std::vector<std::string> page_sizes(const fs::path& pdf, int pages, const std::string& label) {
  std::istringstream lines(
      tool("/usr/bin/pdfinfo", {"-f", "1", "-l", std::to_string(pages), pdf.string()}, label));
  std::vector<std::string> sizes;
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(" size: ");
    // Both tests are needed: "File size:" has the mark but not the prefix, and "Pages:" or "Page 1
    // rot:" has the prefix but not the mark.
    if (line.rfind("Page", 0) == 0 && at != std::string::npos) {
      // The mark is 7 characters long. From "Page    1 size:  595.28 x 841.89 pts (A4)" this cuts
      // " 595.28 x 841.89", and the next line strips the leading spaces.
      std::string size = line.substr(at + 7, line.find(" pts") - at - 7);
      sizes.push_back(size.substr(size.find_first_not_of(' ')));
    }
  }
  return sizes;
}

void expect_clean(const fs::path& pdf, const std::string& label) {
  auto r = run("/usr/bin/qpdf", {{"--check", pdf.string()}});
  EXPECT_EQ(r.exit_code, 0) << label << ": " << r.out << r.err;
  EXPECT_EQ(r.err, "") << label;
  EXPECT_EQ((r.out + r.err).find("WARNING"), std::string::npos) << label << ": " << r.out;
  // Asks for qpdf's own success sentence, so an exit status of 0 with no report does not pass.
  EXPECT_NE(r.out.find("No syntax or stream encoding errors found"), std::string::npos)
      << label << ": " << r.out;
}

void PdfPages::SetUpTestSuite() {
  dir_ = shared_fixture("pdf-pages-v1", [](const fs::path& dir) {
    const fs::path photo = page_fixture_dir() / "cover_code128.jpg";  // 4000 x 3000
    fs::copy_file(photo, dir / "landscape.jpg");
    magick({photo.string(), "-rotate", "90", (dir / "portrait.jpg").string()});
    magick({"-size", "1000x1000", "gradient:white-navy", (dir / "square.png").string()});
    // The crop spans x 900 to 3004 and y 700 to 1700, inside the 4000 x 3000 photograph; +repage
    // drops the offset that the crop would otherwise leave in the image.
    magick({photo.string(), "-crop", "2104x1000+900+700", "+repage", (dir / "wide.jpg").string()});
    // The PNG32: prefix forces 8-bit RGBA, whatever form ImageMagick would choose from the pixels;
    // PNG48: below likewise forces 16-bit RGB.
    magick({"-size", "800x600", "gradient:red-blue", "-alpha", "set", "-channel", "A", "-evaluate",
            "set", "40%", "+channel", "PNG32:" + (dir / "alpha.png").string()});
    magick({"-size", "640x480", "gradient:", "-alpha", "set", "-channel", "A", "-evaluate", "set",
            "60%", "+channel", "-type", "GrayscaleAlpha", (dir / "grey_alpha.png").string()});
    magick({"-size", "640x480", "gradient:", "-type", "Grayscale", "-depth", "8",
            (dir / "grey8.tif").string()});
    magick({"-size", "700x500", "gradient:", "-type", "Grayscale", "-depth", "16",
            (dir / "grey16.tif").string()});
    magick({"-size", "900x700", "gradient:red-green", "-depth", "16",
            "PNG48:" + (dir / "rgb16.png").string()});
    magick({"-size", "600x800", "gradient:yellow-teal", "-colorspace", "CMYK",
            (dir / "cmyk.jpg").string()});
    magick({"-size", "500x300", "gradient:orange-white", "BMP3:" + (dir / "page.bmp").string()});
    const std::string bytes = read_bytes(photo);
    // The first half keeps the JPEG's start, so the file looks like a photograph until its data
    // runs out.
    write_bytes(dir / "truncated.jpg", bytes.substr(0, bytes.size() / 2));
    write_bytes(dir / "notes.jpg", "these are notes, not a photograph\n");
  });
}

}  // namespace qv::test
