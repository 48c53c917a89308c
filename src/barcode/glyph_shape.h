// Settles O against 0 in a printed word by the widths of their marks.
//
// An OCR engine reading a roll number leans on what usually follows what: an O between digits
// comes out as 0, and the shapes are what tells them apart. In the fonts covers are printed in,
// an O is about a third wider than the digits around it while a 0 is as wide as they are, so
// the word's ink is split into marks, one per character, and each O or 0 is judged by its
// mark's width.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "imaging/page_image.h"

namespace qv {

// What the shapes say of one character of the word.
enum class ShapeVerdict {
  not_settled,  // not an O or a 0: nothing to settle
  agrees,       // the mark has the width of the character read
  corrected,    // the mark has the width of its twin, which replaces it
  unclear,      // the mark's width is between the two
};

struct ShapeCheck {
  // False when the ink did not split into one mark per character (touching or broken
  // characters, a neighbour's ink in the crop): nothing is settled then.
  bool matched = false;
  std::string text;                    // the word with every clear O and 0 settled
  std::vector<ShapeVerdict> verdicts;  // one per character of `text`, when matched
  bool any_unclear() const;
};

// The marks of `word` (a crop around one printed word, dark on light, a little room around
// it) matched to `text` (letters, digits and hyphens, upper case), and each O and 0 of `text`
// settled by its mark's width.
ShapeCheck check_look_alikes(const GreyView& word, std::string_view text);

// True when `a` and `b` are an O and a 0, the twins the shapes settle.
bool shape_twins(char a, char b);

}  // namespace qv
