// The batch's CSV logs: "scan-log.csv" and "batch-manifest.csv", the same bytes in both,
// rewritten whole from the batch's booklet rows after every commit, "page-manifest.csv",
// the photograph behind every page, from its page rows, and "roll-call.csv", how the batch's
// candidates stand, when it has a candidate list. Holds no state and no
// lock; the caller passes the rows it read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "core/result.h"
#include "db/store.h"

namespace qv {

// Writes both logs and "page-manifest.csv" (page_manifest_text of `pages`) into `folder`, and
// "roll-call.csv" with `roll_call` when the batch has a candidate list, and returns the path of
// scan-log.csv. Each file is replaced atomically, in that order; the first failure ends the
// call, and leaves the files after it untouched.
Result<std::filesystem::path> write_batch_logs(const std::filesystem::path& folder,
                                               const Batch& batch,
                                               const std::vector<Booklet>& booklets,
                                               const std::vector<db::PageCustody>& pages,
                                               const std::optional<std::string>& roll_call = {});

// Which photograph made each page of the batch's booklets: the header line and one line per
// page in the order given, with the booklet's identifier, the page number, the source file's
// name, the SHA-256 of its bytes and when it was captured, in India Standard Time.
std::string page_manifest_text(const std::vector<db::PageCustody>& pages);

// The logs' text: the header line and one line per booklet, oldest created_at first (a
// stable sort, so equal times keep the given order).
std::string batch_log_text(const Batch& batch, const std::vector<Booklet>& booklets);

// An RFC 3339 time shown in India Standard Time as "15/01/2025 02:35:07 pm"; none when
// `rfc3339` does not parse.
std::optional<std::string> ist_display_time(std::string_view rfc3339);

}  // namespace qv
