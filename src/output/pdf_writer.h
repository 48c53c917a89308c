// The booklet PDF writer: a booklet's page photographs in, one PDF file out.
//
// build_booklet_pdf decodes, shrinks and re-encodes every page as JPEG on a small pool of
// threads of its own and hands the pages to the serializer (pdf_document.h). It keeps no
// state between calls, so several booklets may be built at once from different threads.
// write_booklet_pdf stores the result in the batch output folder under a name made from the
// booklet identifier, never on top of an existing file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "output/booklet_file.h"
#include "output/pdf_document.h"

namespace qv {

// The largest pixel length allowed for a page image's longer side: `jpeg_dpi` clamped to
// 120..300, times 11.69 (A4's height in inches) in single precision, rounded to the nearest
// integer (halves away from zero), at least 1400. 180 gives 2104, 300 gives 3507.
std::uint32_t target_long_edge(std::uint32_t jpeg_dpi);

// The JPEG quality actually used: `jpeg_quality` clamped to 55..92.
std::uint8_t clamp_jpeg_quality(std::uint8_t jpeg_quality);

// One page file as an encoded page: decoded by its content (whatever its name says; JPEG,
// PNG, TIFF or BMP only, and at most kMaxPagePixels pixels as its header declares), shrunk
// with Lanczos3 to fit inside `long_edge` x `long_edge` when its longer side is longer (never
// enlarged; sides as fit_inside gives them), made 8-bit RGB (grey spread over the three
// channels, alpha dropped) and encoded as JPEG at `quality` without metadata.
// Fails with "failed to open scan frame {path}" and the decoder's message as cause. The
// decoder reads pixels only while the encoder asks for them, so a damaged file may be noticed
// late; any failure on the way is reported that way.
Result<EncodedPage> encode_page(const std::filesystem::path& path, std::uint32_t long_edge,
                                std::uint8_t quality);

// A page's image encoded ahead of its booklet's write, and the long edge and quality it was
// made at: encode_page's result, which a booklet written at the same settings takes as it is.
struct PreparedPageImage {
  std::uint32_t long_edge = 0;
  std::uint8_t quality = 0;
  EncodedPage page;
};

// Prepared images of a booklet's pages, by position; a missing or null entry, or one made at
// other settings, is encoded from its file when the booklet is written.
using PreparedPages = std::vector<std::shared_ptr<const PreparedPageImage>>;

// The image the booklet writer makes of the page file at `path` for a batch's `jpeg_dpi` and
// `jpeg_quality`, for a later build_booklet_pdf to take; encode_page's errors.
Result<PreparedPageImage> prepare_page_image(const std::filesystem::path& path,
                                             std::uint32_t jpeg_dpi, std::uint8_t jpeg_quality);

// The whole PDF document for the page files `pages`, in order, with the long edge and
// quality derived from `jpeg_dpi` and `jpeg_quality` as above. Pages are encoded in parallel
// on at most usable_cores() threads (core/cores.h), the calling thread among them.
// Fails with "cannot build PDF with 0 pages" for an empty list; when pages fail, with the
// error of the first failing page in page order. Reads the page files and nothing else.
// Pages with a matching entry in `prepared` are not read.
Result<std::string> build_booklet_pdf(const std::vector<std::filesystem::path>& pages,
                                      std::uint32_t jpeg_dpi, std::uint8_t jpeg_quality,
                                      const PreparedPages& prepared = {});

// Builds the document and writes it into `folder` (created with its parents first) as
// choose_booklet_path(folder, sanitize_file_stem(identifier), ".pdf", HHMMSS of `now` in UTC)
// picks it, through a temporary file renamed into place. Returns the path, the SHA-256 of the
// bytes written and their number. Fails with "failed to create output dir {folder}", with
// build_booklet_pdf's error unchanged, or with "failed to write PDF {path}" (nothing is left
// at the path then). `now` also stands in for the current time of the empty-stem fallback.
Result<BookletFile> write_booklet_pdf(const std::vector<std::filesystem::path>& pages,
                                      const std::filesystem::path& folder,
                                      std::string_view identifier, std::uint32_t jpeg_dpi,
                                      std::uint8_t jpeg_quality,
                                      std::chrono::system_clock::time_point now,
                                      const BeforeBookletWrite& before_write = {},
                                      const PreparedPages& prepared = {});

// As above at the current time.
Result<BookletFile> write_booklet_pdf(const std::vector<std::filesystem::path>& pages,
                                      const std::filesystem::path& folder,
                                      std::string_view identifier, std::uint32_t jpeg_dpi,
                                      std::uint8_t jpeg_quality);

// The file stem of a booklet: sanitize_file_stem of its identifier, with `now` standing in for
// the current time of the empty-stem fallback.
std::string booklet_file_stem(std::string_view identifier,
                              std::chrono::system_clock::time_point now);

// Writes `bytes` into `folder` under the name choose_booklet_path picks for `stem` and
// `extension` at `now`, through a temporary file renamed into place, and returns the path,
// the SHA-256 of the bytes and their number. Fails with "{failure} {path}" and the reason.
// `before_write`, when given, learns the path, digest and size once they are known and before
// anything is written; its failure ends the call with that error and nothing written.
Result<BookletFile> store_booklet_file(const std::filesystem::path& folder, const std::string& stem,
                                       std::string_view extension, std::string_view bytes,
                                       std::chrono::system_clock::time_point now,
                                       std::string_view failure,
                                       const BeforeBookletWrite& before_write = {});

}  // namespace qv
