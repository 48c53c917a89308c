/*
 * Stores one candidate list per batch as a source row plus numbered candidate rows, and reads both
 * back. Replacing a list holds the database lock and a single transaction throughout, so readers
 * that take the lock see the old list or the new one, never a mixture. An error returned from any
 * step leaves the transaction's function at once.
 */
#include "db/candidate_store.h"

#include "db/store_rows.h"

namespace qv::db {

using rows::query_all;
using rows::run_statement;

namespace {

const std::string kDeleteCandidates = "DELETE FROM candidates WHERE batch_id = ?1";
// A batch that already has a source row gets it updated in place, so there is at most one per
// batch.
const std::string kUpsertSource =
    "INSERT INTO candidate_lists (batch_id, file_path, attached_at) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(batch_id) DO UPDATE SET file_path = excluded.file_path, "
    "attached_at = excluded.attached_at";
const std::string kInsertCandidate =
    "INSERT INTO candidates (batch_id, position, roll_number, name) VALUES (?1, ?2, ?3, ?4)";
const std::string kListCandidates =
    "SELECT roll_number, name FROM candidates WHERE batch_id = ?1 ORDER BY position";
const std::string kGetSource =
    "SELECT batch_id, file_path, attached_at FROM candidate_lists WHERE batch_id = ?1";

}  // namespace

Result<void> replace_candidates(Database& db, const CandidateListSource& source,
                                const std::vector<Candidate>& candidates) {
  auto conn = db.lock();
  return conn->transaction([&]() -> Result<void> {
    if (auto r = run_statement(*conn, kUpsertSource,
                               [&](Statement& s) {
                                 s.bind(1, source.batch_id).bind(2, source.file_path);
                                 s.bind(3, source.attached_at);
                               });
        !r) {
      return r;
    }
    // The old rows must go before the inserts: a roll number present in both lists would otherwise
    // count as listed twice.
    if (auto r = run_statement(*conn, kDeleteCandidates,
                               [&](Statement& s) { s.bind(1, source.batch_id); });
        !r) {
      return r;
    }
    std::int64_t position = 0;
    for (const Candidate& c : candidates) {
      auto r = run_statement(*conn, kInsertCandidate, [&](Statement& s) {
        // position++ numbers the rows from 0 in the order of the vector, so three candidates get
        // 0, 1 and 2. list_candidates() sorts by this column, as SQL promises no order without it.
        // The binding must run once per row for the numbers to stay in step.
        s.bind(1, source.batch_id).bind(2, position++).bind(3, c.roll_number).bind(4, c.name);
      });
      if (!r) return r;
    }
    return {};
  });
}

Result<std::vector<Candidate>> list_candidates(Database& db, const std::string& batch_id) {
  return query_all<Candidate>(
      db, kListCandidates, [&](Statement& s) { s.bind(1, batch_id); },
      [](rows::RowReader& r, Candidate& c) { return r.read(c.roll_number, c.name); });
}

Result<std::optional<CandidateListSource>> get_candidate_list_source(Database& db,
                                                                     const std::string& batch_id) {
  auto found = query_all<CandidateListSource>(
      db, kGetSource, [&](Statement& s) { s.bind(1, batch_id); },
      [](rows::RowReader& r, CandidateListSource& c) {
        return r.read(c.batch_id, c.file_path, c.attached_at);
      });
  if (!found) return found.error();
  // No row is a normal answer, kept apart from a failed query, which is returned above as an
  // error.
  if (found->empty()) return std::optional<CandidateListSource>();
  return std::optional(std::move(found->front()));
}

}  // namespace qv::db
