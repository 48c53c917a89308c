/*
 * Takes a closed booklet to a finished file, its database rows and the batch's logs, so that an
 * interruption at any step can be picked up later. commit_booklet() enters the booklet in the
 * journal, notes the chosen file there before writing it, then records the rows, rewrites the logs
 * and drops the entry. settle_commit_journal() reads the entries left behind and works out from
 * the stage and the file on disk how far each one got. Both finish through
 * record_written_booklet(), and the journal in the database is the state they share.
 */
#include "output/commit.h"

#include <chrono>
#include <limits>
#include <set>

#include "core/booklet_pages.h"
#include "core/crash_point.h"
#include "core/digest.h"
#include "core/ids.h"
#include "core/read_file.h"
#include "db/candidate_store.h"
#include "db/recovery_store.h"
#include "output/atomic_file.h"
#include "output/batch_logs.h"
#include "output/encryption.h"
#include "output/file_stem.h"
#include "output/pdf_writer.h"
#include "roster/roll_call.h"
#include "core/recorded_state.h"

namespace qv {

// Any format other than "qvenc" takes the plain PDF path. before_write is handed on to the writer,
// which lets commit_booklet() journal the path and digest ahead of the file.
Result<BookletFile> write_booklet_output(db::Database& db, const Batch& batch,
                                         const std::vector<std::filesystem::path>& pages,
                                         const std::string& identifier,
                                         const BeforeBookletWrite& before_write,
                                         const PreparedPages& prepared) {
  const auto now = std::chrono::system_clock::now();
  const std::filesystem::path folder = batch_output_folder(batch);
  if (batch.output_format != "qvenc") {
    return write_booklet_pdf(pages, folder, identifier, batch.jpeg_dpi, batch.jpeg_quality, now,
                             before_write, prepared);
  }
  if (!batch.encryption_key_id) return Error("encrypted batch is missing encryption_key_id");
  auto profile = db::get_encryption_key(db, *batch.encryption_key_id);
  if (!profile) return profile.error();
  // The lookup has two layers: the outer one fails when the database does, the inner one is empty
  // when no profile has this id.
  if (!*profile) {
    return Error("encryption profile '" + *batch.encryption_key_id + "' not found");
  }
  return write_encrypted_booklet(pages, folder, identifier, batch.jpeg_dpi, batch.jpeg_quality,
                                 **profile, now, before_write, prepared);
}

// Tells a finished booklet file from a missing, partial or different one. The size is compared
// first because it is cheap: a file of 900 bytes where 1000 were noted is turned down without
// being read. Only a matching size leads to hashing the whole content.
bool file_is_whole(const std::string& path, std::uint64_t size, const std::string& sha256) {
  std::error_code ec;
  if (std::filesystem::file_size(path, ec) != size || ec) return false;
  auto bytes = read_whole_file(path);
  return bytes && sha256_hex(*bytes) == sha256;
}

namespace {

Booklet booklet_row(const Batch& batch, const ActiveBooklet& booklet,
                    const OptText& quarantine_reason, const BookletFile& file) {
  Booklet row;
  row.id = booklet.id;
  row.batch_id = batch.id;
  row.identifier = booklet.identifier;
  row.id_type = booklet.id_type;
  row.roll_number = booklet.roll_number;
  row.barcode_data = booklet.barcode_data;
  row.main_pages = booklet.main_pages;
  row.supplementary_count = booklet.supplementary_count;
  row.supplementary_pages = booklet.supplementary_pages;
  row.expected_pages = expected_pages(booklet);
  // The page count is held at the 32-bit maximum instead of wrapping round to a small number.
  row.actual_pages = static_cast<std::uint32_t>(
      std::min<std::size_t>(booklet.pages.size(), std::numeric_limits<std::uint32_t>::max()));
  row.output_format = batch.output_format;
  row.encryption_key_id = batch.encryption_key_id;
  // The status follows from the reason alone: a booklet with a quarantine reason is in quarantine,
  // one without is ready.
  row.status = quarantine_reason ? "quarantine" : "ready";
  row.quarantine_reason = quarantine_reason;
  row.pdf_path = file.path.string();
  row.sha256 = file.sha256;
  row.file_size_bytes = file.size;
  row.sync_attempts = 0;
  row.created_at = booklet.created_at;
  row.updated_at = now_rfc3339();
  return row;
}

std::vector<db::PageRow> page_rows(const ActiveBooklet& booklet) {
  std::vector<db::PageRow> rows;
  for (const auto& page : booklet.pages) {
    // A page without a digest is stored with none rather than with an empty text, so the two cases
    // stay distinct in the row.
    const OptText sha256 =
        page.content_sha256.empty() ? std::nullopt : OptText(page.content_sha256);
    rows.push_back(db::PageRow{page.id, booklet.id, page.page_index, page.source_path,
                               page.detected_barcode, page.detected_barcode_type, page.is_blank,
                               0, page.captured_at,
                               std::filesystem::path(page.source_path).filename().string(),
                               sha256});
  }
  return rows;
}

// Records the written booklet and rewrites the logs; then the journal entry is done with.
Result<CommitOutcome> record_written_booklet(db::Database& db, const Batch& batch,
                                             const ActiveBooklet& booklet,
                                             const OptText& quarantine_reason,
                                             const BookletFile& file) {
  // The rows come first because the logs are built by reading them back. If this fails, the
  // journal entry stays and the booklet can still be settled later.
  auto recorded = db::record_committed_booklet(
      db, booklet_row(batch, booklet, quarantine_reason, file), page_rows(booklet));
  if (!recorded) return recorded.error();
  crash_point("after_rows");
  // A failed log rewrite does not undo the commit; it travels in the outcome, since the logs can
  // be rebuilt from the rows at any time.
  CommitOutcome outcome{file.path, rewrite_batch_logs(db, batch), recorded->first_failure,
                        recorded->missing};
  // Left in the journal, the entry would only have the logs rewritten again at the next
  // start-up; the rows are safe either way.
  (void)db::journal_done(db, booklet.id);
  return outcome;
}

}  // namespace

std::filesystem::path batch_output_folder(const Batch& batch) {
  return std::filesystem::path(batch.output_dir) / sanitize_file_stem(batch.name);
}

// Rebuilds the logs from what the database holds now, not from the booklet just committed, so
// repeating it does no harm. The result is the failure: nullopt means the logs were written.
std::optional<Error> rewrite_batch_logs(db::Database& db, const Batch& batch) {
  auto listed = db::list_booklets(db, batch.id);
  if (!listed) return listed.error();
  // Booklets set aside drop out of both the logs and the roll call, which is built from this same
  // list further down.
  std::erase_if(*listed, [](const Booklet& b) { return b.status == kSetAsideStatus; });
  auto pages = db::list_page_custody(db, batch.id);
  if (!pages) return pages.error();
  auto candidates = db::list_candidates(db, batch.id);
  if (!candidates) return candidates.error();
  std::optional<std::string> roll_call;
  // A batch with no candidates passes no roll call at all, rather than one with only a header.
  if (!candidates->empty()) {
    roll_call = roster::roll_call_csv(
        roster::roll_call(*candidates, roster::finished_booklets(*listed)));
  }
  if (auto logs = write_batch_logs(batch_output_folder(batch), batch, *listed, *pages, roll_call);
      !logs) {
    return logs.error();
  }
  return std::nullopt;
}

std::filesystem::path set_aside_folder(const Batch& batch) {
  return batch_output_folder(batch) / "set-aside";
}

// Meant for start-up, before any booklet is being written. If the batches cannot be listed, it
// removes nothing and returns 0.
std::size_t remove_interrupted_booklet_writes(db::Database& db) {
  auto batches = db::list_batches(db);
  if (!batches) return 0;
  // Batches whose output folder and cleaned-up name coincide share a folder; the set has it
  // searched once.
  std::set<std::filesystem::path> folders;
  for (const Batch& batch : *batches) {
    folders.insert(batch_output_folder(batch));
    folders.insert(set_aside_folder(batch));
  }
  std::size_t removed = 0;
  for (const auto& folder : folders) removed += remove_interrupted_writes(folder);
  return removed;
}

// The file's path, digest and size are not filled in here; journal_file_chosen() adds them once
// the writer has settled on a file.
db::JournalEntry journal_entry(const Batch& batch, const ClosedBooklet& closed) {
  db::JournalEntry entry;
  entry.booklet_id = closed.booklet.id;
  entry.batch_id = batch.id;
  entry.booklet = closed_booklet_text(closed);
  entry.created_at = now_rfc3339();
  return entry;
}

Result<CommitOutcome> commit_booklet(db::Database& db, const Batch& batch, ActiveBooklet booklet,
                                     const OptText& quarantine_reason,
                                     const PreparedPages& prepared) {
  // Usually in the journal already, entered with the state that closed the booklet.
  const ClosedBooklet closed{std::move(booklet), quarantine_reason};
  // The entry must be in the journal before anything is written, or a crash during the write would
  // leave nothing to resume from.
  if (auto entered = db::record_open_state(db, nullptr, {journal_entry(batch, closed)});
      !entered) {
    return entered.error();
  }
  const ActiveBooklet& finished = closed.booklet;

  std::vector<std::filesystem::path> sources;
  for (const auto& page : finished.pages) sources.emplace_back(page.source_path);
  // Runs inside the writer, before the file appears. Noting the path, size and digest first is
  // what lets settle_commit_journal() recognise a whole file after a crash; if the note fails, the
  // write ends without a file.
  const BeforeBookletWrite note_file = [&](const BookletFile& chosen) -> Result<void> {
    auto noted = db::journal_file_chosen(db, finished.id, chosen.path.string(), chosen.sha256,
                                         chosen.size);
    if (!noted) return noted;
    crash_point("before_file");
    return {};
  };
  auto file = write_booklet_output(db, batch, sources, finished.identifier, note_file, prepared);
  // The journal entry is left in place on failure, so the booklet is not lost.
  if (!file) return file.error();
  crash_point("after_file");

  auto outcome = record_written_booklet(db, batch, finished, quarantine_reason, *file);
  if (!outcome) {
    // No row names the file: without it, a later attempt writes the same name again.
    std::error_code ignored;
    std::filesystem::remove(file->path, ignored);
  }
  return outcome;
}

// Each entry is judged on its own, and a failure is collected without stopping the rest. An entry
// ends up dropped, recorded, or handed back in `unwritten` for the caller to write.
JournalSettlement settle_commit_journal(db::Database& db) {
  JournalSettlement settled;
  auto entries = db::list_journal(db);
  if (!entries) {
    settled.failures.push_back(entries.error());
    return settled;
  }
  for (const db::JournalEntry& entry : *entries) {
    auto batch = db::get_batch(db, entry.batch_id);
    auto closed = closed_booklet_from_text(entry.booklet);
    // Such an entry stays in the journal and is met again at the next settlement.
    if (!batch || !closed) {
      settled.failures.push_back(!batch ? batch.error() : closed.error());
      continue;
    }
    if (!*batch) {  // the batch is gone, and its booklets with it
      (void)db::journal_done(db, entry.booklet_id);
      continue;
    }
    // The rows are already in the database, so only the logs may be behind. The entry is dropped
    // even if the rewrite fails; the failure is reported.
    if (entry.stage == "recorded") {
      if (auto failed = rewrite_batch_logs(db, **batch)) settled.failures.push_back(*failed);
      (void)db::journal_done(db, entry.booklet_id);
      ++settled.recorded;
      continue;
    }
    // Covers a stop between the finished file and its rows. The file is adopted only if it matches
    // the noted size and digest, which spares writing the booklet a second time.
    if (entry.file_path && entry.sha256 && entry.file_size_bytes &&
        file_is_whole(*entry.file_path, *entry.file_size_bytes, *entry.sha256)) {
      const BookletFile file{*entry.file_path, *entry.sha256, *entry.file_size_bytes};
      auto recorded = record_written_booklet(db, **batch, closed->booklet,
                                             closed->quarantine_reason, file);
      if (recorded) {
        if (recorded->logs_failed) settled.failures.push_back(*recorded->logs_failed);
        ++settled.recorded;
      } else {
        // The whole file stays; the entry is settled at the next start.
        settled.failures.push_back(recorded.error());
      }
      continue;
    }
    // No file was chosen, or the one on disk is not whole. The entry stays in the journal, and
    // batch and booklet are moved out for a fresh commit.
    settled.unwritten.push_back({std::move(**batch), std::move(*closed)});
  }
  return settled;
}

}  // namespace qv
