// Settles O against 0, I against 1, Z against 2 and S against 5 in a printed word by the
// shapes of their marks.
//
// An OCR engine reading a roll number leans on what usually follows what: an O between digits
// comes out as 0, an I as 1, a Z as 2. The shapes are what tells them apart: in the fonts
// covers are printed in, an O is about a third wider than the digits around it while a 0 is as
// wide as they are; a 1 has a flag or a foot on one side where an I is a bar, plain or with
// serifs at both ends; a Z's top bar reaches well past its diagonal where a 2's bowl reaches as
// far right as its arch; an S looks much the same upside down and a 5 does not. The word's ink
// is split into marks, one per character, and each of these characters is judged by its mark,
// only where the measure is clear of what the other twin gives.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/page_image.h"

namespace qv {

// What the shapes say of one character of the word.
enum class ShapeVerdict {
  not_settled,  // not one of the twins: nothing to settle
  agrees,       // the mark has the shape of the character read
  corrected,    // the mark has the shape of its twin, which replaces it
  unclear,      // the mark's shape is between the two
  // The mark puts the read in doubt: it has the shape of its twin, which is not trusted to
  // replace it (a 1 shaped like an I), or it is no whole character (a piece of an O or a 0
  // cut from the character run into it).
  disputed,
};

struct ShapeCheck {
  // False when the ink did not split into one mark per character (touching or broken
  // characters, a neighbour's ink in the crop): nothing is settled then.
  bool matched = false;
  std::string text;                    // the word with every clear twin settled
  std::vector<ShapeVerdict> verdicts;  // one per character of `text`, when matched
  // The place of a character the engine read twice (an O or 0 read again beside itself for one
  // mark), taken out of `text`.
  std::optional<std::size_t> dropped;
};

// Otsu's threshold of the view's grey levels: the level that splits them into two classes with
// the largest variance between them.
int otsu_level(const GreyView& v);

// The marks of `word` (a crop around one printed word, dark on light, a little room around
// it) matched to `text` (letters, digits and hyphens, upper case), and each O, 0, I, 1, Z, 2,
// S and 5 of `text` settled by its mark's shape. A 1 is never made an I: some serif fonts' 1 has
// the ends of an I. A 1 shaped like an I is disputed instead.
ShapeCheck check_look_alikes(const GreyView& word, std::string_view text);

// True when the two digits at `split - 1` and `split` of `text` (letters, digits and hyphens,
// upper case), which the engine read as the ends of two words, stand in `words` (a crop around
// both, dark on light) no further apart than the other digits of `text` do: the words are one,
// split where a font sets two narrow figures as far apart as words. False when the marks are
// not one per character or there are too few pairs of digits to tell.
bool one_word_across(const GreyView& words, std::string_view text, std::size_t split);

// True when `a` and `b` are twins the shapes settle: O and 0, I and 1, Z and 2, S and 5.
bool shape_twins(char a, char b);

}  // namespace qv
