/*
 * Keeps the records that let work on booklets be picked up after an interruption: the state of
 * each open batch and two journals. A new booklet is entered as 'closed' by record_open_state(),
 * becomes 'writing' once its file is chosen and 'recorded' along with its rows, and journal_done()
 * deletes the entry. A correction goes the same way from 'started'. An entry still in a journal
 * therefore tells by its stage how far the work got.
 */
#include "db/recovery_store.h"

#include <utility>

#include "db/store_rows.h"

namespace qv::db {

using rows::execute;
using rows::query_all;
using rows::RowReader;
using rows::run_statement;

namespace {

// The WHERE clause keeps an older save from overwriting a newer one. With version 7 stored, a save
// of 6 changes no row and still succeeds, while another save of 7 overwrites.
constexpr const char* kSaveState =
    "INSERT INTO open_batches (batch_id, version, state, pages_waiting, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(batch_id) DO UPDATE SET "
    "version = excluded.version, state = excluded.state, "
    "pages_waiting = excluded.pages_waiting, updated_at = excluded.updated_at "
    "WHERE excluded.version >= open_batches.version";
// A booklet entered a second time keeps its row, so one already at 'writing' is not put back to
// 'closed' and does not lose its file columns.
constexpr const char* kJournalClosed =
    "INSERT INTO commit_journal (booklet_id, batch_id, booklet, stage, created_at) "
    "VALUES (?1, ?2, ?3, 'closed', ?4) ON CONFLICT(booklet_id) DO NOTHING";
constexpr const char* kJournalFile =
    "UPDATE commit_journal SET stage = 'writing', file_path = ?2, sha256 = ?3, "
    "file_size_bytes = ?4 WHERE booklet_id = ?1";
constexpr const char* kJournalRecorded =
    "UPDATE commit_journal SET stage = 'recorded' WHERE booklet_id = ?1";
constexpr const char* kJournalDone = "DELETE FROM commit_journal WHERE booklet_id = ?1";
constexpr const char* kListJournal =
    "SELECT booklet_id, batch_id, booklet, stage, file_path, sha256, file_size_bytes, "
    "created_at FROM commit_journal ORDER BY rowid";
constexpr const char* kGetState =
    "SELECT batch_id, version, state, pages_waiting, updated_at FROM open_batches "
    "WHERE batch_id = ?1";
// The empty literal fills the place of state, so that read_state() finds its columns while the
// state itself is not loaded. Use get_open_state() to get it.
constexpr const char* kListStates =
    "SELECT batch_id, version, '', pages_waiting, updated_at FROM open_batches";
// Blanks the rows instead of deleting them, because the version left behind lets kSaveState refuse
// a late save. After a discard at version 9, a row at 8 becomes empty at 9 and a later save of 8
// is ignored; a row already at 10 is left alone.
constexpr const char* kDiscardStates =
    "UPDATE open_batches SET version = ?2, state = '', pages_waiting = 0, updated_at = ?3 "
    "WHERE batch_id <> ?1 AND version <= ?2";

constexpr const char* kBeginCorrection =
    "INSERT INTO correction_journal (booklet_id, batch_id, action, stage, old_path, identifier, "
    "id_type, roll_number, status, quarantine_reason, created_at) "
    "VALUES (?1, ?2, ?3, 'started', ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
constexpr const char* kCorrectionFile =
    "UPDATE correction_journal SET stage = 'writing', file_path = ?2, sha256 = ?3, "
    "file_size_bytes = ?4 WHERE booklet_id = ?1";
// Columns not named here, such as the page counts and the sync fields, keep their values through a
// correction.
constexpr const char* kCorrectBooklet =
    "UPDATE booklets SET identifier = ?2, id_type = ?3, roll_number = ?4, status = ?5, "
    "quarantine_reason = ?6, pdf_path = ?7, sha256 = ?8, file_size_bytes = ?9, "
    "updated_at = ?10 WHERE id = ?1";
// Writes the file columns again along with the stage, so the entry agrees with what
// kCorrectBooklet put in the booklet even if kCorrectionFile never ran.
constexpr const char* kCorrectionRecorded =
    "UPDATE correction_journal SET stage = 'recorded', file_path = ?2, sha256 = ?3, "
    "file_size_bytes = ?4 WHERE booklet_id = ?1";
constexpr const char* kCorrectionDone = "DELETE FROM correction_journal WHERE booklet_id = ?1";
constexpr const char* kListCorrections =
    "SELECT booklet_id, batch_id, action, stage, old_path, identifier, id_type, roll_number, "
    "status, quarantine_reason, file_path, sha256, file_size_bytes, created_at "
    "FROM correction_journal ORDER BY rowid";

// Runs `sql` with synchronous FULL, so that it is on the disk when this returns: with NORMAL
// a committed write stays in the log, unflushed, until a checkpoint.
template <class Bind>
Result<void> run_flushed(Database& db, const char* sql, Bind bind) {
  // The lock is held until the setting is back to NORMAL, so no other holder of it runs under the
  // changed setting. SQLite refuses to change synchronous inside a transaction, so this cannot be
  // called from within one.
  auto conn = db.lock();
  if (auto full = conn->exec("PRAGMA synchronous = FULL"); !full) return full;
  auto ran = run_statement(*conn, sql, bind);
  // Runs before ran is looked at, so that a failed statement does not leave the connection at
  // FULL. The statement's own error takes precedence over one from this line.
  auto normal = conn->exec("PRAGMA synchronous = NORMAL");
  if (!ran) return ran;
  return normal;
}

// Reads by position: the SELECT lists of kGetState and kListStates must keep this order.
Result<void> read_state(RowReader& r, OpenState& s) {
  return r.read(s.batch_id, s.version, s.state, s.pages_waiting, s.updated_at);
}

}  // namespace

Result<void> record_open_state(Database& db, const OpenState* state,
                               const std::vector<JournalEntry>& closed) {
  auto conn = db.lock();
  // The new state and the entries of the booklets closed out of it are committed together, so an
  // interruption cannot leave one without the other. A null state enters only the booklets.
  return conn->transaction([&]() -> Result<void> {
    if (state) {
      auto saved = run_statement(*conn, kSaveState, [&](Statement& s) {
        s.bind(1, state->batch_id).bind(2, static_cast<std::int64_t>(state->version));
        s.bind(3, state->state).bind(4, std::int64_t{state->pages_waiting});
        s.bind(5, state->updated_at);
      });
      if (!saved) return saved;
    }
    for (const JournalEntry& e : closed) {
      // The stage comes from the SQL text; the stage and file fields of the entry passed in are
      // not used.
      auto entered = run_statement(*conn, kJournalClosed, [&](Statement& s) {
        s.bind(1, e.booklet_id).bind(2, e.batch_id).bind(3, e.booklet).bind(4, e.created_at);
      });
      if (!entered) return entered;
    }
    return {};
  });
}

Result<void> journal_file_chosen(Database& db, const std::string& booklet_id,
                                 const std::string& file_path, const std::string& sha256,
                                 std::uint64_t file_size_bytes) {
  // It must be on the disk before the file exists.
  return run_flushed(db, kJournalFile, [&](Statement& s) {
    s.bind(1, booklet_id).bind(2, file_path).bind(3, sha256);
    s.bind(4, std::optional<std::uint64_t>(file_size_bytes));
  });
}

// Succeeds even when some page rows were refused, so the caller has to look at the outcome. With
// 12 pages of which 2 break a constraint, 10 rows are kept, missing is 2 and first_failure holds
// the earlier error.
Result<PageRowsOutcome> record_committed_booklet(Database& db, const Booklet& booklet,
                                                 const std::vector<PageRow>& pages) {
  auto conn = db.lock();
  PageRowsOutcome outcome;
  auto written = conn->transaction([&]() -> Result<void> {
    if (auto row = rows::upsert_booklet(*conn, booklet); !row) return row;
    for (const PageRow& page : pages) {
      // A failing INSERT (a constraint) undoes only itself and the transaction goes on; a
      // failure that ended the whole transaction (a full disk) ends the record.
      if (auto inserted = rows::insert_page(*conn, page); !inserted) {
        if (!conn->in_transaction()) return inserted;
        if (!outcome.first_failure) outcome.first_failure = inserted.error();
        ++outcome.missing;
      }
    }
    // In the same transaction as the rows, so an entry at 'recorded' means that the booklet's row
    // is there too.
    return run_statement(*conn, kJournalRecorded,
                         [&](Statement& s) { s.bind(1, booklet.id); });
  });
  // The outcome is dropped here, as its counts describe rows that were not committed.
  if (!written) return written.error();
  return outcome;
}

// Deleting an entry that is already gone is no error in SQL, so this may be repeated.
Result<void> journal_done(Database& db, const std::string& booklet_id) {
  return execute(db, kJournalDone, [&](Statement& s) { s.bind(1, booklet_id); });
}

Result<std::vector<JournalEntry>> list_journal(Database& db) {
  return query_all<JournalEntry>(db, kListJournal, [](RowReader& r, JournalEntry& e) {
    return r.read(e.booklet_id, e.batch_id, e.booklet, e.stage, e.file_path, e.sha256,
                  e.file_size_bytes, e.created_at);
  });
}

// The stage and the new file's fields of e are not stored: the row starts at 'started', and the
// file columns are filled in by later steps.
Result<void> begin_correction(Database& db, const CorrectionEntry& e) {
  return execute(db, kBeginCorrection, [&](Statement& s) {
    s.bind(1, e.booklet_id).bind(2, e.batch_id).bind(3, e.action).bind(4, e.old_path);
    s.bind(5, e.identifier).bind(6, e.id_type).bind(7, e.roll_number).bind(8, e.status);
    s.bind(9, e.quarantine_reason).bind(10, e.created_at);
  });
}

Result<void> correction_file_chosen(Database& db, const std::string& booklet_id,
                                    const std::string& file_path, const std::string& sha256,
                                    std::uint64_t file_size_bytes) {
  // Flushed like journal_file_chosen(), so the new path is on the disk by the time this returns.
  // The entry's old_path is untouched and names the earlier file beside it.
  return run_flushed(db, kCorrectionFile, [&](Statement& s) {
    s.bind(1, booklet_id).bind(2, file_path).bind(3, sha256);
    s.bind(4, std::optional<std::uint64_t>(file_size_bytes));
  });
}

Result<void> record_corrected_booklet(Database& db, const CorrectionEntry& e,
                                      const std::string& updated_at) {
  auto conn = db.lock();
  // The booklet's new values and the 'recorded' stage commit together; with two transactions, an
  // interruption between them would leave a corrected booklet whose entry still says 'writing'.
  return conn->transaction([&]() -> Result<void> {
    auto row = run_statement(*conn, kCorrectBooklet, [&](Statement& s) {
      s.bind(1, e.booklet_id).bind(2, e.identifier).bind(3, e.id_type).bind(4, e.roll_number);
      s.bind(5, e.status).bind(6, e.quarantine_reason).bind(7, e.file_path).bind(8, e.sha256);
      s.bind(9, e.file_size_bytes).bind(10, updated_at);
    });
    if (!row) return row;
    return run_statement(*conn, kCorrectionRecorded, [&](Statement& s) {
      s.bind(1, e.booklet_id).bind(2, e.file_path).bind(3, e.sha256).bind(4, e.file_size_bytes);
    });
  });
}

Result<void> correction_done(Database& db, const std::string& booklet_id) {
  return execute(db, kCorrectionDone, [&](Statement& s) { s.bind(1, booklet_id); });
}

Result<std::vector<CorrectionEntry>> list_corrections(Database& db) {
  return query_all<CorrectionEntry>(db, kListCorrections, [](RowReader& r, CorrectionEntry& e) {
    // Fourteen fields read by position, in the order of kListCorrections; a column added there
    // needs its field at the same place here.
    return r.read(e.booklet_id, e.batch_id, e.action, e.stage, e.old_path, e.identifier,
                  e.id_type, e.roll_number, e.status, e.quarantine_reason, e.file_path, e.sha256,
                  e.file_size_bytes, e.created_at);
  });
}

// A discarded batch still has its row, so it comes back with an empty state and not as none.
Result<std::optional<OpenState>> get_open_state(Database& db, const std::string& batch_id) {
  auto found = query_all<OpenState>(
      db, kGetState, [&](Statement& s) { s.bind(1, batch_id); }, read_state);
  if (!found) return found.error();
  if (found->empty()) return std::optional<OpenState>();
  return std::optional<OpenState>(std::move(found->front()));
}

Result<std::vector<OpenState>> list_open_states(Database& db) {
  return query_all<OpenState>(db, kListStates, read_state);
}

Result<void> discard_open_states(Database& db, const std::string& kept_batch_id,
                                 const std::string& replaced_batch_id, std::uint64_t version,
                                 const std::string& at) {
  const OpenState given_up{replaced_batch_id, version, "", 0, at};
  // An empty id means no batch was replaced, and a batch replaced by itself must not have its
  // state blanked.
  const bool replaced = !replaced_batch_id.empty() && replaced_batch_id != kept_batch_id;
  if (replaced) {
    // The UPDATE below reaches only rows that exist. If the replaced batch was never saved, this
    // inserts an empty row for it: given up at version 5, it then refuses a late save of version 4
    // that would otherwise bring the batch back.
    if (auto saved = record_open_state(db, &given_up, {}); !saved) return saved;
  }
  // A separate step after the save above, not one transaction with it. It clears every other batch
  // up to this version as well, not just the replaced one.
  return execute(db, kDiscardStates, [&](Statement& s) {
    s.bind(1, kept_batch_id).bind(2, static_cast<std::int64_t>(version)).bind(3, at);
  });
}

}  // namespace qv::db
