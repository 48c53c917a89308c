// commit_booklet: where a finished booklet becomes final. Writes its file (PDF, or encrypted
// when the batch asks for it), records the booklet and its pages, and rewrites the batch's CSV
// logs. Runs on the caller's thread with no `runtime` lock held; takes the `db` lock only
// inside each store call, never while encoding or writing files.
#pragma once

#include <filesystem>

#include "core/records.h"
#include "core/result.h"
#include "db/store.h"
#include "splitter/splitter.h"

namespace qv {

// The batch's output folder: its output_dir joined with the sanitised batch name.
std::filesystem::path batch_output_folder(const Batch& batch);

// Removes what writes interrupted by a crash left in the output folders of the stored
// batches (see remove_interrupted_writes); for start-up, before any booklet is committed.
// Returns how many files were removed.
std::size_t remove_interrupted_booklet_writes(db::Database& db);

// Output errors end the commit before any row is written; a failed booklet upsert ends it
// with the database error (the file stays); failed page inserts and log writes are skipped.
// "ready" without a quarantine reason, "quarantine" with one.
Result<void> commit_booklet(db::Database& db, const Batch& batch, FinishedBooklet booklet,
                            const OptText& quarantine_reason);

}  // namespace qv
