// JSON form of the records in records.h, as the operator page receives them.
//
// Keys are camelCase in a fixed order, every key is always present, an absent optional value
// is null, and the text is compact. Paths that come from the file system (a page's source
// path, a drift alert's page path) must be valid UTF-8: to_json_text() fails with
// kInvalidPathText otherwise. Any other invalid UTF-8 byte is written as U+FFFD.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "core/result.h"

namespace qv {

using Json = nlohmann::ordered_json;

inline constexpr const char* kInvalidPathText = "path contains invalid UTF-8 characters";

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// True when a file-system path inside the record is not valid UTF-8. Records that carry
// no such path never have one.
bool has_invalid_path(const Page& v);
bool has_invalid_path(const ActiveBooklet& v);
bool has_invalid_path(const DriftAlert& v);
bool has_invalid_path(const RuntimeSnapshot& v);
template <class T>
bool has_invalid_path(const T&) {
  return false;
}
template <class T>
bool has_invalid_path(const std::vector<T>& list) {
  for (const auto& item : list) {
    if (has_invalid_path(item)) return true;
  }
  return false;
}

void to_json(Json& j, const Batch& v);
void to_json(Json& j, const Booklet& v);
void to_json(Json& j, const Candidate& v);
void to_json(Json& j, const RollCallCounts& v);
void to_json(Json& j, const Page& v);
void to_json(Json& j, const ActiveBooklet& v);
void to_json(Json& j, const DriftAlert& v);
void to_json(Json& j, const UnsavedBooklet& v);
void to_json(Json& j, const RuntimeSnapshot& v);
void to_json(Json& j, const Notice& v);
void to_json(Json& j, const EncryptionKeySummary& v);
void to_json(Json& j, const CachedPaper& v);
void to_json(Json& j, const CachedCenter& v);
void to_json(Json& j, const PairingStatus& v);

// Compact JSON text of any record, or of a container of records.
template <class T>
Result<std::string> to_json_text(const T& value) {
  if (has_invalid_path(value)) return Error(kInvalidPathText);
  Json j = value;
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace qv
