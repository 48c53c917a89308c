// How booklets are named: placeholder and sequence identifiers.
// Pure functions; the naming state itself lives in the Splitter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

inline constexpr std::string_view kPlaceholderPrefix = "UNREAD-";

// The quarantine reasons of a booklet closed without its identity: nothing to name it from.
inline constexpr std::string_view kNoBarcode = "Barcode was not found on the first page.";
inline constexpr std::string_view kNoRollNumber = "Roll number was not found on the first page.";
inline constexpr std::string_view kNoTypedName = "Type a file name for this booklet.";

// True for those reasons: a booklet given its name later has nothing else against it.
bool is_missing_identity_reason(std::string_view reason);

// "UNREAD-" and the number with at least four digits; a number of 0 is written as 1.
std::string placeholder_identifier(std::uint32_t booklet_counter);

// The prefix and the number with at least three digits: ("BOOKLET-", 7) gives "BOOKLET-007".
std::string sequence_identifier(std::string_view prefix, std::uint32_t number);

}  // namespace qv
