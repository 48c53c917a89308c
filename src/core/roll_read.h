// What the roll-number reader saw of each character of a roll number: the character it
// settled on, how sure the engine was, and the other characters the engine weighed for the
// same place. Handed by the station from the reader (src/barcode) to the matching against a
// batch's candidates (src/roster).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

struct RollCharacter {
  char chosen = 0;       // a letter, digit or hyphen, upper case
  float confidence = 0;  // 0 to 100
  // Other letters, digits and hyphens weighed for the same place, upper case, with their
  // scores (0 to 100), in the engine's order.
  std::vector<std::pair<char, float>> alternatives;

  bool operator==(const RollCharacter&) const = default;
};

// A character the engine chose with less confidence than this (0 to 100) is in doubt.
inline constexpr float kSureConfidence = 50.0F;

// Another character the engine weighed for the same place counts from this share of the chosen
// character's score; below it, it is one of the faint choices Tesseract lists for almost every
// character.
inline constexpr float kWeighedRatio = 0.1F;

// The groups of look-alike characters an engine confuses on printed roll numbers: O, 0 and D;
// I, 1 and L; S and 5; B and 8; Z and 2; G and 6.
inline constexpr std::array<std::string_view, 6> kLookAlikeGroups = {"O0D", "I1L", "S5",
                                                                     "B8",  "Z2",  "G6"};

// True when `text` could be a roll number read whole: only capital letters, digits and
// hyphens, at least five letters and digits among them and at least two digits. A read of
// another shape (a stray "-Q-3") is never taken as certain.
inline bool shaped_like_roll_number(std::string_view text) {
  std::size_t characters = 0, digits = 0;
  for (char c : text) {
    if (c == '-') continue;
    const bool digit = c >= '0' && c <= '9';
    if (!digit && !(c >= 'A' && c <= 'Z')) return false;
    ++characters;
    digits += digit ? 1 : 0;
  }
  return characters >= 5 && digits >= 2;
}

}  // namespace qv
