// Finds a printed barcode or QR code on a page.
//
// Searches QR Code, Code 128, Code 39, Code 93, Codabar, ITF, EAN-13 and EAN-8 at once,
// thoroughly, on up to three views of the page: the whole image, its top strip, and (for
// wide photographs) a copy scaled down to 1800 pixels wide. Never fails: anything that goes
// wrong means no code. Thread-safe; holds no state.
#pragma once

#include <optional>
#include <string>

#include "imaging/page_image.h"

namespace qv {

struct CodeResult {
  std::string text;       // trimmed, never empty
  std::string type;       // "qr" or "barcode"
  std::string symbology;  // the decoder's name for it, for diagnostics
  PixelBox box;           // where it was found, in the page's pixels
};

// The first view in that order that yields a code wins. The whole page is searched on the
// calling thread, the other two views meanwhile on a second one.
std::optional<CodeResult> detect_code(const GreyView& page);

// One decoding attempt on exactly this view.
std::optional<CodeResult> decode_view(const GreyView& view);

}  // namespace qv
