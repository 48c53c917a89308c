/*
 * Builds booklet identifiers as a prefix plus a zero-padded number, and recognises by exact text
 * the reasons given to booklets without an identity.
 */
#include "splitter/naming.h"

#include <algorithm>
#include <cstdio>

namespace qv {

std::string placeholder_identifier(std::uint32_t booklet_counter) {
  char buf[32];
  // The width is a minimum: 7 gives "UNREAD-0007", 12345 gives "UNREAD-12345".
  std::snprintf(buf, sizeof buf, "%04u", std::max<std::uint32_t>(booklet_counter, 1));
  return std::string(kPlaceholderPrefix) + buf;
}

std::string sequence_identifier(std::string_view prefix, std::uint32_t number) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%03u", number);
  return std::string(prefix) + buf;
}

bool is_missing_identity_reason(std::string_view reason) {
  return reason == kNoBarcode || reason == kNoRollNumber || reason == kNoTypedName;
}

}  // namespace qv
