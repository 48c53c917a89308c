// The booklet PDF serializer: encoded page images in, the bytes of a PDF 1.5 file out.
//
// The document has one A4 page per image, the image stretched over the whole page. Objects:
// 1 the page tree; for page k (1..n) 4k-2 the image XObject, 4k-1 the content stream, 4k the
// resources, 4k+1 the page; 4n+2 the catalog; 4n+3 an uncompressed cross-reference stream
// (W [1 4 2], Size 4n+4) that carries the trailer entries. There is no information
// dictionary and no metadata, so the same pages always give the same bytes.
//
// Byte layout, "⏎" being a single LF:
//   %PDF-1.5⏎
//   N 0 obj⏎<< /Key value /Key value >>⏎endobj⏎                  (every plain object)
//   N 0 obj⏎<< … /Length L >>⏎stream⏎{L bytes}⏎endstream⏎endobj⏎  (every stream)
//   startxref⏎{offset of "4n+3 0 obj"}⏎%%EOF⏎
// Dictionaries and arrays sit on one line with single spaces ("[0 0 841.89 595.28]").
// The content stream is "q⏎{w} 0 0 {h} 0 0 cm⏎/Im0 Do⏎Q". The cross-reference data hold
// entries 0..4n+3 (Index [0 4n+4]): entry 0 free (0, 0, 65535), the others in use (1, byte
// offset, 0), each field big-endian.
//
// Everything here is stateless and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qv {

// One page image after encoding: JPEG bytes and the pixel size they decode to.
struct EncodedPage {
  std::string jpeg;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A4 in PDF points. A page is landscape exactly when its image is wider than tall.
inline constexpr float kA4Width = 595.28f;
inline constexpr float kA4Height = 841.89f;

// The whole PDF file for `pages`, in order. Takes the pages by value and frees each image
// once it is copied into the document. Fails with "cannot build PDF with 0 pages" for an
// empty list, and when the file would outgrow the 4-byte offsets of its cross-reference
// stream (4 GiB).
Result<std::string> serialize_booklet_pdf(std::vector<EncodedPage> pages);

// `value` as a PDF real: the shortest plain decimal (never an exponent) that reads back as
// the same single-precision value, for example "595.28", "0.5", "12".
std::string pdf_real(float value);

// `data` compressed with zlib (Flate) at level 9, but only when that saves more than 19
// bytes; nullopt otherwise.
std::optional<std::string> flate_if_worthwhile(std::string_view data);

}  // namespace qv
