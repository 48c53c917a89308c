// Reads a student's roll number from a page.
//
// Two stages: the in-process OCR engine (Tesseract's library) reads the top of the page and,
// if needed, the whole page, and parse_roll_number picks the roll number out of the text;
// if that finds nothing, the `tesseract` program on the search path reads one line from the
// roll region, and is stopped after 10 seconds. Never fails: anything that goes wrong means
// no roll number. Each thread that reads keeps its own OCR engine; calls on one thread are
// serialised by the caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "imaging/page_image.h"
#include "core/records.h"

namespace qv {

// A rectangle in fractions of the image size.
struct RollRegion {
  double left = 0.0;
  double top = 0.0;
  double width = 1.0;
  double height = 0.45;
};

// What a read found, and whether the `tesseract` program had to be stopped on the way.
struct RollNumberRead {
  OptText roll_number;
  bool timed_out = false;  // the program was stopped at its time limit (roll_number is none)
};

// The roll number, or none. `barcode` is the code found on the same page, if any: the OCR
// stage never returns it as a roll number.
RollNumberRead read_roll_number(const GreyView& page, const OptText& barcode,
                                const RollRegion& region);

// First stage: OCR of the top half, then of the whole page (at most 1600 pixels wide).
std::optional<std::string> system_ocr_roll_number(const GreyView& page, const OptText& barcode);

// Picks a roll number out of OCR text: the word after a known label ("roll no", "enrollment",
// "candidate id", ...), else the most digit-heavy token of 5 to 20 letters, digits and
// hyphens. Never returns the barcode's text.
std::optional<std::string> parse_roll_number(std::string_view text, const OptText& barcode);

// Second stage: runs `tesseract` on the region saved as a temporary PNG, which is always
// removed afterwards. A run that has not finished after 10 seconds is killed with its whole
// process group and reaped; the result then has no roll number and says timed_out.
RollNumberRead tesseract_roll_number(const GreyView& page, const RollRegion& region);

// Makes this process's OCR runs single-threaded (OpenMP slows them down here). Call before
// any other thread starts; the in-process engine calls it too.
void limit_ocr_threads();

}  // namespace qv
