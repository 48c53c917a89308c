// commit_booklet: where a finished booklet becomes final. Writes its file (PDF, or encrypted
// when the batch asks for it), records the booklet and its pages, and rewrites the batch's CSV
// logs. Runs on the caller's thread with no `runtime` lock held; takes the `db` lock only
// inside each store call, never while encoding or writing files.
#pragma once

#include <filesystem>
#include <optional>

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

// What a successful commit wrote, and the one part of it that may have failed on its own.
struct CommitOutcome {
  std::filesystem::path file;
  // The batch's CSV logs could not be rewritten; the booklet itself is saved, and the next
  // commit of the batch rewrites them in full.
  std::optional<Error> logs_failed;
  // Page rows that could not be stored (the first error and how many); the booklet's own row
  // and file are saved.
  std::optional<Error> page_rows_failed;
  std::size_t page_rows_missing = 0;
};

// Output errors end the commit before any row is written; a failed booklet upsert ends it
// with the database error and removes the file just written, so a later attempt writes the
// same name again; failed page inserts are skipped and counted. "ready" without a quarantine
// reason, "quarantine" with one.
Result<CommitOutcome> commit_booklet(db::Database& db, const Batch& batch, FinishedBooklet booklet,
                                     const OptText& quarantine_reason);

}  // namespace qv
