// JSON form of the records in records.h, as the operator page receives them.
//
// Keys are camelCase in a fixed order, every key is always present, an absent optional value
// is null, and the text is compact. Paths that come from the file system (a page's source
// path, a drift alert's page path) must be valid UTF-8: to_json_text() fails with
// kInvalidPathText otherwise. Any other invalid UTF-8 byte is written as U+FFFD.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/records.h"
#include "core/result.h"

namespace qv {

using Json = nlohmann::ordered_json;

inline constexpr const char* kInvalidPathText = "path contains invalid UTF-8 characters";

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Thrown only inside the to_json functions below and caught by to_json_text().
struct InvalidPathText : std::runtime_error {
  InvalidPathText() : std::runtime_error(kInvalidPathText) {}
};

void to_json(Json& j, const Batch& v);
void to_json(Json& j, const Booklet& v);
void to_json(Json& j, const Page& v);
void to_json(Json& j, const ActiveBooklet& v);
void to_json(Json& j, const DriftAlert& v);
void to_json(Json& j, const RuntimeSnapshot& v);
void to_json(Json& j, const EncryptionKeySummary& v);
void to_json(Json& j, const CachedPaper& v);
void to_json(Json& j, const CachedCenter& v);
void to_json(Json& j, const PairingStatus& v);

// Compact JSON text of any record, or of a container of records.
template <class T>
Result<std::string> to_json_text(const T& value) {
  try {
    Json j = value;
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const InvalidPathText&) {
    return Error(kInvalidPathText);
  }
}

}  // namespace qv
