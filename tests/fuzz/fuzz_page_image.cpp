// Page photographs as the watch folder may receive them: any bytes under every name the
// station takes as a page (is_page_image), through the whole page analysis of one file —
// decoding with its size limit, the blank test, the code search (zxing-cpp) and the preview.
// The roll-number OCR (tesseract, a large fraction of a second per page) runs only with
// QV_FUZZ_OCR=1.
//
// Input: the first byte picks the file name's extension, the rest is the file's content.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "barcode/page_analysis.h"
#include "capture/folder_watcher.h"
#include "support/temp_dir.h"

namespace {

const char* const kNames[] = {"page.jpg", "page.jpeg", "page.png", "page.tif",
                              "page.tiff", "page.bmp", "PAGE.JPG", "page.TiFf"};

// Removed with its files when the process ends.
const qv::test::TempDir& scratch() {
  static const qv::test::TempDir dir;
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const bool ocr = [] {
    const char* v = std::getenv("QV_FUZZ_OCR");
    return v && std::string(v) == "1";
  }();
  const auto path = scratch().path() / kNames[data[0] % std::size(kNames)];
  if (!qv::is_page_image(path)) std::abort();  // every name above is a page name
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  auto page = qv::analyze_page({path, "2026-01-01T00:00:00Z", ocr});
  // A code found is never empty, and a decoded page always has its preview.
  if (page && ((page->detected_barcode && page->detected_barcode->empty()) ||
               !page->preview_data_url)) {
    std::abort();
  }
  std::filesystem::remove(path);
  return 0;
}
