// What the roll-number reader saw of each character of a roll number: the character it
// settled on, how sure the engine was, and the other characters the engine weighed for the
// same place. Handed by the station from the reader (src/barcode) to the matching against a
// batch's candidates (src/roster).
#pragma once

#include <algorithm>
#include <cctype>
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

// True when `text` has the shape of a roll number: at least five characters, two of them
// digits. A read of another shape (a stray "-Q-3") is never taken as certain.
inline bool shaped_like_roll_number(std::string_view text) {
  const auto digits = std::count_if(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
  return text.size() >= 5 && digits >= 2;
}

}  // namespace qv
