// Lines of printed text on a page, told from handwriting by their layout alone, before anything
// is recognised: printed characters are separate marks of one height standing side by side on
// one line, a short gap apart; joined-up handwriting makes marks a word long, of every height.
//
// Cheap (one threshold and one pass over the marks of the page), so that the roll-number reader
// can tell a page of handwriting, which cannot carry a printed roll number, from a cover before
// it recognises any text. It errs towards printed text: handwriting in separate letters may be
// taken for print, which costs a recognition and nothing else.
#pragma once

#include <vector>

#include "core/image_geometry.h"
#include "imaging/page_image.h"

namespace qv {

// What makes a row of marks a printed line.
inline constexpr std::uint32_t kMinPrintedMarks = 3;  // characters at least
inline constexpr double kMaxCharacterAspect = 1.35;   // width over height of one character
// Printed text is at most this share of the page's height high (1 in 24): a form's labels are
// a little over 1 in 100, handwriting's letters with their loops are 1 in 20 and more.
inline constexpr std::uint32_t kMaxTextHeightShare = 24;
// Of a few characters that blur ran together: they join a line, but do not count in it.
inline constexpr double kMaxRunAspect = 4.0;

// The printed lines of `page` (dark ink on light paper), top to bottom, each box around its
// characters with room of half their height around it, within the page.
std::vector<PixelBox> find_printed_lines(const GreyView& page);

}  // namespace qv
