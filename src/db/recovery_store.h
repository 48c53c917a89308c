// The store's side of crash recovery: the commit journal and the recorded open state of the
// running batch (tables commit_journal and open_batches).
//
// A closed booklet enters the journal in the same transaction as the recorded state that no
// longer holds it as open, so at every instant its pages are either in the recorded state or
// in the journal. Its entry then follows the commit: "closed" (nothing written yet),
// "writing" (the file's final path, digest and size chosen, stored durably before the file
// appears), "recorded" (booklet and page rows written, logs perhaps not yet), and is deleted
// once the logs are rewritten. Like store.h, every operation locks the Database itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/store.h"

namespace qv::db {

struct JournalEntry {
  std::string booklet_id;
  std::string batch_id;
  std::string booklet;  // the closed booklet, as splitter/recorded_state.h writes it
  std::string stage = "closed";
  OptText file_path;
  OptText sha256;
  std::optional<std::uint64_t> file_size_bytes;
  std::string created_at;
};

// The recorded state of one batch's Splitter. `version` orders the records of one run: a
// record never replaces one with a higher version.
struct OpenState {
  std::string batch_id;
  std::uint64_t version = 0;
  std::string state;  // as splitter/recorded_state.h writes it
  std::uint32_t pages_waiting = 0;
  std::string updated_at;
};

// One transaction: `state` (when given) replaces the batch's recorded state unless that has a
// higher version, and each of `closed` enters the journal as "closed" (an entry already there
// is kept as it is).
Result<void> record_open_state(Database& db, const OpenState* state,
                               const std::vector<JournalEntry>& closed);

// Marks the entry "writing" with the file about to be written. The write is flushed to the
// disk before this returns, so after a power cut the journal still names the file.
Result<void> journal_file_chosen(Database& db, const std::string& booklet_id,
                                 const std::string& file_path, const std::string& sha256,
                                 std::uint64_t file_size_bytes);

// What record_committed_booklet could not store: page rows are skipped one by one.
struct PageRowsOutcome {
  std::optional<Error> first_failure;
  std::size_t missing = 0;
};

// One transaction: the booklet row (upserted), its page rows, and the journal entry marked
// "recorded". A failing booklet row fails the whole; failing page rows are counted.
Result<PageRowsOutcome> record_committed_booklet(Database& db, const Booklet& booklet,
                                                 const std::vector<PageRow>& pages);

// The journal entry is done with; deleting one that is not there is not an error.
Result<void> journal_done(Database& db, const std::string& booklet_id);

// Every journal entry, oldest first.
Result<std::vector<JournalEntry>> list_journal(Database& db);

// A correction of a written booklet (correction_journal): the row's values once corrected and
// the file that replaces `old_path`. "started" (nothing written), "writing" (the new file's
// path, digest and size chosen, durably stored before the file appears), "recorded" (the row
// names the new file; the old one may still be there); deleted once the old file is gone.
struct CorrectionEntry {
  std::string booklet_id;
  std::string batch_id;
  std::string action;  // "rename", "set_aside" or "restore"
  std::string stage = "started";
  std::string old_path;
  std::string identifier;
  std::string id_type;
  std::string roll_number;
  std::string status;
  OptText quarantine_reason;
  OptText file_path;
  OptText sha256;
  std::optional<std::uint64_t> file_size_bytes;
  std::string created_at;
};

// Enters a correction as "started". Fails with the constraint error when the booklet has one
// under way already, or has no row.
Result<void> begin_correction(Database& db, const CorrectionEntry& entry);
// Marks it "writing" with the new file, flushed to the disk before this returns.
Result<void> correction_file_chosen(Database& db, const std::string& booklet_id,
                                    const std::string& file_path, const std::string& sha256,
                                    std::uint64_t file_size_bytes);
// One transaction: the booklet row takes the entry's values and its new file (path, digest,
// size; `updated_at`), every other column kept, and the entry is marked "recorded" with the
// file it names.
Result<void> record_corrected_booklet(Database& db, const CorrectionEntry& entry,
                                      const std::string& updated_at);
// The correction is done with; one that is not there is not an error.
Result<void> correction_done(Database& db, const std::string& booklet_id);
// Every correction under way, oldest first.
Result<std::vector<CorrectionEntry>> list_corrections(Database& db);

Result<std::optional<OpenState>> get_open_state(Database& db, const std::string& batch_id);
// Every recorded state, without its text (`state` left empty).
Result<std::vector<OpenState>> list_open_states(Database& db);
// Gives up the recorded state of every batch but `kept_batch_id`, as of `version`: each is
// replaced by an empty state (no page waiting) with that version, so a record taken before
// (with a lower version) and written only now cannot bring it back. `replaced_batch_id`, the
// batch that was running until now, gets its empty state even when it has no record yet.
Result<void> discard_open_states(Database& db, const std::string& kept_batch_id,
                                 const std::string& replaced_batch_id, std::uint64_t version,
                                 const std::string& at);

}  // namespace qv::db
