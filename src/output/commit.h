// commit_booklet: where a finished booklet becomes final. Writes its file (PDF, or encrypted
// when the batch asks for it), records the booklet and its pages, and rewrites the batch's CSV
// logs. Runs on the caller's thread with no `runtime` lock held; takes the `db` lock only
// inside each store call, never while encoding or writing files.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/records.h"
#include "core/result.h"
#include "db/recovery_store.h"
#include "db/store.h"
#include "output/pdf_writer.h"

namespace qv {

// The batch's output folder: its output_dir joined with the sanitised batch name.
std::filesystem::path batch_output_folder(const Batch& batch);
// The folder in it where the batch's set-aside booklets are kept.
std::filesystem::path set_aside_folder(const Batch& batch);

// The status of a booklet set aside by the operator (scanned twice or by mistake): its file is
// kept in the batch folder's "set-aside" folder, and it is in no log, roll call or upload.
inline constexpr std::string_view kSetAsideStatus = "set_aside";

// Rewrites the batch's CSV logs (batch_logs.h) from its rows, leaving out booklets set aside;
// the error when they could not be written.
std::optional<Error> rewrite_batch_logs(db::Database& db, const Batch& batch);

// Writes the booklet file of `pages` named from `identifier` into the batch's output folder in
// the batch's format: a PDF, or an encrypted booklet for the batch's profile. Errors of the
// writers, "encrypted batch is missing encryption_key_id" and "encryption profile '{}' not
// found".
Result<BookletFile> write_booklet_output(db::Database& db, const Batch& batch,
                                         const std::vector<std::filesystem::path>& pages,
                                         const std::string& identifier,
                                         const BeforeBookletWrite& before_write = {},
                                         const PreparedPages& prepared = {});

// The whole file at `path`, `size` bytes with this digest, is there.
bool file_is_whole(const std::string& path, std::uint64_t size, const std::string& sha256);

// Removes what writes interrupted by a crash left in the output folders (and their set-aside
// folders) of the stored batches (see remove_interrupted_writes); for start-up, before any
// booklet is committed. Returns how many files were removed.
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

// The journal entry of a closed booklet of `batch`, at stage "closed".
db::JournalEntry journal_entry(const Batch& batch, const ClosedBooklet& closed);

// Commits through the journal (db/recovery_store.h): enters the booklet (unless it is there),
// notes the file's path and digest before writing it, writes the booklet and page rows in one
// transaction, rewrites the logs, then deletes the entry. A crash at any instant leaves either
// no file and the booklet in the journal, or a whole file that settle_commit_journal records.
// Output errors end the commit before any row is written; a failed booklet row ends it with
// the database error and removes the file just written, so a later attempt writes the same
// name again; failed page inserts are skipped and counted. "ready" without a quarantine
// reason, "quarantine" with one. The booklet stays in the journal after a failure. Pages with an
// image in `prepared` (by position) are not encoded again.
Result<CommitOutcome> commit_booklet(db::Database& db, const Batch& batch, ActiveBooklet booklet,
                                     const OptText& quarantine_reason,
                                     const PreparedPages& prepared = {});

// What settle_commit_journal found.
struct JournalSettlement {
  std::size_t recorded = 0;  // booklets whose rows or logs were completed
  // Closed booklets with no whole file: still in the journal, to be written again.
  std::vector<std::pair<Batch, ClosedBooklet>> unwritten;
  std::vector<Error> failures;  // entries that could not be settled now (kept), logs not written
};

// For start-up, before any commit: completes what crashed commits left. An entry whose rows are
// written gets its logs rewritten; one whose file is in place, whole (size and SHA-256 as
// noted), gets its rows and logs; the others are returned as unwritten. A file at a noted path
// that is not the whole file is left alone: the writer replaces files only whole, so it is not
// one of its files.
JournalSettlement settle_commit_journal(db::Database& db);

}  // namespace qv
