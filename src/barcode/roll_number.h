// Reads a student's roll number from a page.
//
// Two stages, both on Tesseract's library in this process: the first reads the top of the page
// and, if needed, the rest of it, and parse_roll_number picks the roll number out of the text;
// if that finds nothing, the second reads the roll region as one line, the way the `tesseract`
// program would, and is stopped at a time limit. The second stage runs only when a `tesseract`
// program is installed on the search path. Never fails: anything that goes wrong means no roll
// number. Each thread that reads keeps its own OCR engine; calls on one thread are serialised
// by the caller.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "core/roll_read.h"
#include "imaging/page_image.h"

namespace qv {

// A rectangle in fractions of the image size.
struct RollRegion {
  double left = 0.0;
  double top = 0.0;
  double width = 1.0;
  double height = 0.45;
};

// The most letters, digits and hyphens a roll number has.
inline constexpr std::size_t kLongestRollNumber = 20;

// How long the second stage may take before it is stopped.
inline constexpr std::chrono::steady_clock::duration kRollLineTimeLimit = std::chrono::seconds(10);

// What a read found, and whether the second stage was stopped at its time limit.
struct RollNumberRead {
  OptText roll_number;
  bool timed_out = false;  // the second stage was stopped (roll_number is none)
  // Read with doubt: a character read with low confidence, a look-alike (O/0, I/1/L, S/5, B/8,
  // Z/2, G/6) its twin came close to and its shape did not settle, the full-resolution read
  // disagreeing with the first, or more letters or digits after it on its line.
  bool uncertain = false;
  // The photographed line the roll number was found on, in page pixels, when known.
  std::optional<PixelBox> line;
  // One per character of roll_number, when the engine's characters line up with it (a read of
  // the full-resolution line); else empty.
  std::vector<RollCharacter> characters;
};

// The roll number, or none. `barcode` is the code found on the same page, if any: the OCR
// stage never returns it as a roll number; `code_box` is where it was found: words on it or
// just beside it (its printed digits) are never taken for one. `limit` bounds the second
// stage. When the first stage finds a roll number on the page copy it reads, its line is read
// again from the full-resolution page (a second time with a local threshold when the first
// gives nothing) and the roll number picked out of it by the same rules, joined to the word
// after it when their figures keep one pitch; its O, 0, I, 1, Z, 2, S and 5 are settled by the
// shapes of their marks (glyph_shape.h). That second read's text is the roll number, certain
// only when it agrees with the first but for twins the shapes settled, no character of it is
// doubtful or has its twin's shape, no letters or digits follow it on its line, and it has the
// shape of a roll number (shaped_like_roll_number); a second-stage read only in that shape.
RollNumberRead read_roll_number(const GreyView& page, const OptText& barcode,
                                const RollRegion& region,
                                std::chrono::steady_clock::duration limit = kRollLineTimeLimit,
                                const std::optional<PixelBox>& code_box = std::nullopt);

// First stage: OCR of the top half, then of the whole page (at most 1600 pixels wide).
std::optional<std::string> system_ocr_roll_number(const GreyView& page, const OptText& barcode);

// Picks a roll number out of OCR text: the word after a known label ("roll no", "enrollment",
// "candidate id", ...), else the most digit-heavy token of 5 to 20 letters, digits and
// hyphens. Never returns the barcode's text.
std::optional<std::string> parse_roll_number(std::string_view text, const OptText& barcode);

// Second stage: the letters, digits and hyphens of the roll region's line (at least 3 of
// them), or none; none as well when no `tesseract` program is on the search path. Uncertain
// when a character was read with low confidence.
RollNumberRead tesseract_roll_number(
    const GreyView& page, const RollRegion& region,
    std::chrono::steady_clock::duration limit = kRollLineTimeLimit);

// The part of `page` that `region` covers, each side clamped to 5..100 % of the page and the
// corner to the first 95 %; empty (no data) when a side is under 16 pixels.
GreyView roll_region_view(const GreyView& page, const RollRegion& region);

// What the second stage's OCR made of `line`.
struct LineText {
  std::optional<std::string> text;  // none when the engine failed or was stopped
  bool timed_out = false;           // stopped at `limit`, checked between words
  bool doubtful = false;            // a character was read with low confidence
};

// The text `tesseract LINE.png stdout --psm 7 -c tessedit_char_whitelist=0-9A-Z-` prints for
// `line` saved as a PNG without a resolution, read by this thread's engine in memory.
LineText read_roll_line(const GreyView& line, std::chrono::steady_clock::duration limit);

// True when the search path holds an executable regular file named `tesseract`.
bool tesseract_program_on_path();

// Makes this process's OCR runs single-threaded (OpenMP slows them down here). Call before
// any other thread starts; the engine calls it too.
void limit_ocr_threads();

}  // namespace qv
