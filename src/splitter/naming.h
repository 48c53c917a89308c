// How booklets are named: placeholder and sequence identifiers.
// Pure functions; the naming state itself lives in the Splitter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

inline constexpr std::string_view kPlaceholderPrefix = "UNREAD-";

// "UNREAD-" and the number with at least four digits; a number of 0 is written as 1.
std::string placeholder_identifier(std::uint32_t booklet_counter);

// The prefix and the number with at least three digits: ("BOOKLET-", 7) gives "BOOKLET-007".
std::string sequence_identifier(std::string_view prefix, std::uint32_t number);

}  // namespace qv
