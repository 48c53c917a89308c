// Uploading one finished booklet: prepare at the organisation's server, PUT of the file's
// bytes to the signed cloud-storage URL it hands out, and commit. Touches no database; the
// caller records the outcome. One request at a time, none retried.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "db/store.h"
#include "sync/http_client.h"

namespace qv::sync {

using db::SyncCandidate;

struct UploadOutcome {
  enum class Kind { kUploaded, kSkipped };
  Kind kind = Kind::kUploaded;
  std::string sheet_id;  // possibly empty when skipped
};

// One element of the prepare reply's `results`.
struct PrepareResult {
  std::string status;
  std::optional<std::string> sheet_id;
  std::optional<std::string> signed_upload_url;
  std::optional<std::string> reason;
};

// The `results` of a prepare reply: an object whose `results` is an array of objects, each
// with a text `status` and optional (absent or null) text `sheetId`, `signedUploadUrl` and
// `reason`. Anything else fails with "error decoding response body".
Result<std::vector<PrepareResult>> decode_prepare_reply(std::string_view body);

// The description of the booklet sent with prepare and commit: optional members left out
// when empty, members in alphabetical order.
nlohmann::json upload_record(const Booklet& booklet, const Batch& batch);

// Errors are the station's messages alone, for example "prepare failed (500 Internal Server
// Error): {body}" or "missing signedUploadUrl from prepare".
Result<UploadOutcome> upload_booklet(const SyncCandidate& candidate, const std::string& base_url,
                                     const std::string& api_key, HttpClient& client);

}  // namespace qv::sync
