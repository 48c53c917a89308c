/*
 * Reads and writes the station's rows: each operation pairs an SQL text with a lambda that binds
 * its parameters and, for queries, one that reads a row into a struct. Columns and parameters are
 * matched by position, so a statement, its binder and its reader have to change together. The
 * longer batch and booklet statements are assembled from shared column lists, while the others are
 * constants. Most functions take the Database and stand alone; the two in the rows namespace take
 * a connection that is already locked, so that several writes can share one transaction.
 */
#include "db/store.h"

#include "db/store_rows.h"

#include <array>
#include <filesystem>
#include <string_view>
#include <utility>

namespace qv::db {

using rows::execute;
using rows::query_all;
using rows::RowReader;
using rows::run_statement;

namespace {

// clang-format off
constexpr std::array<std::string_view, 18> kBatchCols = {
    "id", "name", "watch_dir", "output_dir", "question_paper_id", "scanning_center_id",
    "scan_mode", "naming_mode", "sequence_prefix", "sequence_next", "main_pages",
    "supplementary_pages", "jpeg_dpi", "jpeg_quality", "output_format", "encryption_key_id",
    "status", "created_at"};

// The order is a contract: a name's place in the list is its parameter number in
// rows::upsert_booklet and its turn in read_booklet. For example pdf_path is the 16th name, is
// bound as ?16 and is read 16th. A new column needs the array's length, the binder, the reader and
// the table changed as well.
constexpr std::array<std::string_view, 23> kBookletCols = {
    "id", "batch_id", "identifier", "id_type", "roll_number", "barcode_data", "main_pages",
    "supplementary_count", "supplementary_pages", "expected_pages", "actual_pages",
    "output_format", "encryption_key_id", "status", "quarantine_reason", "pdf_path", "sha256",
    "file_size_bytes", "remote_sheet_id", "sync_attempts", "last_sync_error", "created_at",
    "updated_at"};
// clang-format on

// "a, b, c", each name behind `prefix`.
template <std::size_t N>
std::string column_list(const std::array<std::string_view, N>& cols, std::string_view prefix = "") {
  // The prefix includes its own dot: "b." turns id and batch_id into "b.id, b.batch_id".
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += ", ";
    out += prefix;
    out += cols[i];
  }
  return out;
}

// "?1, ?2, ..., ?n"
std::string placeholders(std::size_t n) {
  // Counts from 1, as SQLite numbers its parameters; n = 3 gives "?1, ?2, ?3".
  std::string out;
  for (std::size_t i = 1; i <= n; ++i) {
    if (i > 1) out += ", ";
    out += '?';
    out += std::to_string(i);
  }
  return out;
}

// A plain INSERT, so a batch whose id is already stored is refused by the primary key and the
// existing row stays as it was. The text is built on the first call and then kept, as in the
// functions below.
const std::string& insert_batch_sql() {
  static const std::string sql = "INSERT INTO batches (" + column_list(kBatchCols) + ") VALUES (" +
                                 placeholders(kBatchCols.size()) + ")";
  return sql;
}

// Returns at most the 100 latest batches. created_at is text, so the order follows time only while
// the timestamps are written in a form that sorts that way.
const std::string& list_batches_sql() {
  static const std::string sql =
      "SELECT " + column_list(kBatchCols) + " FROM batches ORDER BY created_at DESC LIMIT 100";
  return sql;
}

const std::string& get_batch_sql() {
  static const std::string sql = "SELECT " + column_list(kBatchCols) + " FROM batches WHERE id = ?1";
  return sql;
}

// Inserts a booklet, or updates the row in place when its id exists. An INSERT OR REPLACE would
// delete the old row first, and the cascade on pages would take the booklet's pages with it.
const std::string& upsert_booklet_sql() {
  static const std::string sql = [] {
    std::string s = "INSERT INTO booklets (" + column_list(kBookletCols) + ") VALUES (" +
                    placeholders(kBookletCols.size()) + ") ON CONFLICT(id) DO UPDATE SET ";
    bool first = true;
    for (auto col : kBookletCols) {
      // id is the conflict key itself; batch_id and created_at keep their first values, so
      // rewriting a booklet neither moves it to another batch nor changes its place in lists
      // sorted by creation.
      if (col == "id" || col == "batch_id" || col == "created_at") continue;
      // A flag and not the index decides on the comma, because the first two columns are skipped
      // and the list starts at identifier.
      if (!first) s += ", ";
      first = false;
      s += std::string(col) + " = excluded." + std::string(col);
    }
    return s;
  }();
  return sql;
}

const std::string& list_booklets_sql() {
  static const std::string sql = "SELECT " + column_list(kBookletCols) +
                                 " FROM booklets WHERE batch_id = ?1 ORDER BY created_at DESC";
  return sql;
}

const std::string& get_booklet_sql() {
  static const std::string sql =
      "SELECT " + column_list(kBookletCols) + " FROM booklets WHERE id = ?1";
  return sql;
}

// Selects booklets that are ready or failed and have both a file path and a digest, each with its
// batch. The prefixes are needed because both tables have columns such as id, status and
// created_at. Sorting by updated_at puts the row left untouched longest first, so one rewritten
// with a later time falls behind the others and does not hold the front of a limited list.
const std::string& list_sync_candidates_sql() {
  static const std::string sql = "SELECT " + column_list(kBookletCols, "b.") + ", " +
                                 column_list(kBatchCols, "t.") +
                                 " FROM booklets b JOIN batches t ON t.id = b.batch_id"
                                 " WHERE b.status IN ('ready', 'failed') AND b.pdf_path IS NOT NULL"
                                 " AND b.sha256 IS NOT NULL ORDER BY b.updated_at ASC LIMIT ?1";
  return sql;
}

constexpr const char* kInsertPage =
    "INSERT INTO pages (id, booklet_id, page_index, source_path, detected_barcode, "
    "detected_barcode_type, is_blank, rotation_deg, captured_at, source_file, source_sha256) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";
// Leaves out booklets that were set aside. Sorting by b.id after created_at keeps the pages of two
// booklets created at the same time from mixing. Both source_file and source_path are fetched
// because the first can be NULL.
constexpr const char* kPageCustody =
    "SELECT b.identifier, p.page_index, p.source_file, p.source_path, p.source_sha256, "
    "p.captured_at FROM pages p JOIN booklets b ON b.id = p.booklet_id WHERE b.batch_id = ?1 "
    "AND b.status <> 'set_aside' ORDER BY b.created_at, b.id, p.page_index";
constexpr const char* kBookletPages =
    "SELECT id, booklet_id, page_index, source_path, detected_barcode, detected_barcode_type, "
    "is_blank, rotation_deg, captured_at, source_file, source_sha256 FROM pages "
    "WHERE booklet_id = ?1 ORDER BY page_index";
// Has no status condition, so unlike kPageCustody it includes the pages of booklets set aside. The
// order of the rows is not defined.
constexpr const char* kBatchPageSources =
    "SELECT p.source_path FROM pages p JOIN booklets b ON b.id = p.booklet_id "
    "WHERE b.batch_id = ?1";
constexpr const char* kGetSetting = "SELECT value FROM settings WHERE key = ?1";
constexpr const char* kSetSetting =
    "INSERT INTO settings (key, value) VALUES (?1, ?2) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";
constexpr const char* kGetKey =
    "SELECT key_id, org_id, org_name, label, source, public_key_pem, imported_at "
    "FROM encryption_keys WHERE key_id = ?1";
// Leaves out public_key_pem, so listing the keys does not load their text; kGetKey fetches it for
// a single key.
constexpr const char* kListKeys =
    "SELECT key_id, org_id, org_name, label, source, imported_at "
    "FROM encryption_keys ORDER BY imported_at DESC";
// Importing a key id again replaces every other column, imported_at included, so the key moves to
// the top of a list sorted by import time.
constexpr const char* kUpsertKey =
    "INSERT INTO encryption_keys (key_id, org_id, org_name, label, source, public_key_pem, "
    "imported_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(key_id) DO UPDATE SET "
    "org_id = excluded.org_id, org_name = excluded.org_name, label = excluded.label, "
    "source = excluded.source, public_key_pem = excluded.public_key_pem, "
    "imported_at = excluded.imported_at";
constexpr const char* kDeleteKey = "DELETE FROM encryption_keys WHERE key_id = ?1";
constexpr const char* kListPapers =
    "SELECT id, title, subject_code, subject_name, class_name, paper_set "
    "FROM cached_papers ORDER BY title ASC";
constexpr const char* kListCenters = "SELECT id, name, code FROM cached_centers ORDER BY name ASC";
constexpr const char* kInsertPaper =
    "INSERT INTO cached_papers (id, title, subject_code, subject_name, class_name, paper_set) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr const char* kInsertCenter =
    "INSERT INTO cached_centers (id, name, code) VALUES (?1, ?2, ?3)";

constexpr const char* kInsertNotice =
    "INSERT INTO notices (id, level, code, message, file, booklet_id, at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
// Sorts by SQLite's implicit rowid, which follows the order of insertion, so notices carrying the
// same `at` still come out latest first.
constexpr const char* kListNotices =
    "SELECT id, level, code, message, file, booklet_id, at FROM notices "
    "WHERE dismissed_at IS NULL ORDER BY rowid DESC LIMIT ?1";
// The condition on dismissed_at leaves notices dismissed earlier with their original time.
constexpr const char* kDismissBookletNotices =
    "UPDATE notices SET dismissed_at = ?3 "
    "WHERE booklet_id = ?1 AND code = ?2 AND dismissed_at IS NULL";
constexpr const char* kNoticeExists = "SELECT id FROM notices WHERE id = ?1";
// COALESCE keeps the first dismissal: a notice dismissed at 10:00 and again at 10:05 still says
// 10:00.
constexpr const char* kDismissNotice =
    "UPDATE notices SET dismissed_at = COALESCE(dismissed_at, ?2) WHERE id = ?1";

// The arguments follow kBatchCols one for one. Two text fields in the wrong order would still read
// without an error and end up in each other's place.
Result<void> read_batch(RowReader& r, Batch& b) {
  return r.read(b.id, b.name, b.watch_dir, b.output_dir, b.question_paper_id, b.scanning_center_id,
                b.scan_mode, b.naming_mode, b.sequence_prefix, b.sequence_next, b.main_pages,
                b.supplementary_pages, b.jpeg_dpi, b.jpeg_quality, b.output_format,
                b.encryption_key_id, b.status, b.created_at);
}

// Shared by the single lookup, the batch's list and the sync candidates, so each of those queries
// has to start with the columns of kBookletCols in their order.
Result<void> read_booklet(RowReader& r, Booklet& b) {
  return r.read(b.id, b.batch_id, b.identifier, b.id_type, b.roll_number, b.barcode_data,
                b.main_pages, b.supplementary_count, b.supplementary_pages, b.expected_pages,
                b.actual_pages, b.output_format, b.encryption_key_id, b.status, b.quarantine_reason,
                b.pdf_path, b.sha256, b.file_size_bytes, b.remote_sheet_id, b.sync_attempts,
                b.last_sync_error, b.created_at, b.updated_at);
}

}  // namespace

// Tells three cases apart: an error, an empty optional when the key has no row, and the value,
// which may itself be an empty string. The key is the primary key, so at most one row comes back.
Result<std::optional<std::string>> get_setting(Database& db, const std::string& key) {
  auto rows = query_all<std::string>(
      db, kGetSetting, [&](Statement& s) { s.bind(1, key); },
      [](RowReader& r, std::string& value) { return r.read(value); });
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(rows->front()));
}

Result<void> set_setting(Database& db, const std::string& key, const std::string& value) {
  return execute(db, kSetSetting, [&](Statement& s) { s.bind(1, key).bind(2, value); });
}

Result<void> insert_batch(Database& db, const Batch& b) {
  // The numbers are places in kBatchCols. The braces in std::int64_t{...} let only a widening
  // conversion compile, so a field changed to a type that might not fit is caught at build time.
  return execute(db, insert_batch_sql(), [&](Statement& s) {
    s.bind(1, b.id).bind(2, b.name).bind(3, b.watch_dir).bind(4, b.output_dir);
    s.bind(5, b.question_paper_id).bind(6, b.scanning_center_id).bind(7, b.scan_mode);
    s.bind(8, b.naming_mode).bind(9, b.sequence_prefix).bind(10, std::int64_t{b.sequence_next});
    s.bind(11, std::int64_t{b.main_pages}).bind(12, std::int64_t{b.supplementary_pages});
    s.bind(13, std::int64_t{b.jpeg_dpi}).bind(14, std::int64_t{b.jpeg_quality});
    s.bind(15, b.output_format).bind(16, b.encryption_key_id).bind(17, b.status);
    s.bind(18, b.created_at);
  });
}

Result<std::vector<Batch>> list_batches(Database& db) {
  return query_all<Batch>(db, list_batches_sql(), read_batch);
}

// Works on a connection the caller has locked, so it can be one step of a larger transaction.
// batch_id and created_at are bound each time but take effect only when the row is new, since the
// update on conflict skips them.
Result<void> rows::upsert_booklet(Connection& conn, const Booklet& b) {
  return run_statement(conn, upsert_booklet_sql(), [&](Statement& s) {
    s.bind(1, b.id).bind(2, b.batch_id).bind(3, b.identifier).bind(4, b.id_type);
    s.bind(5, b.roll_number).bind(6, b.barcode_data).bind(7, std::int64_t{b.main_pages});
    s.bind(8, std::int64_t{b.supplementary_count});
    s.bind(9, std::int64_t{b.supplementary_pages});
    s.bind(10, std::int64_t{b.expected_pages}).bind(11, std::int64_t{b.actual_pages});
    s.bind(12, b.output_format).bind(13, b.encryption_key_id).bind(14, b.status);
    s.bind(15, b.quarantine_reason).bind(16, b.pdf_path).bind(17, b.sha256);
    s.bind(18, b.file_size_bytes).bind(19, b.remote_sheet_id);
    s.bind(20, std::int64_t{b.sync_attempts}).bind(21, b.last_sync_error);
    s.bind(22, b.created_at).bind(23, b.updated_at);
  });
}

// With foreign keys on, the booklet's row has to be there first, or its REFERENCES clause refuses
// the page. A page id that is already stored is refused too: there is no update on conflict.
Result<void> rows::insert_page(Connection& conn, const PageRow& p) {
  return run_statement(conn, kInsertPage, [&](Statement& s) {
    s.bind(1, p.id).bind(2, p.booklet_id).bind(3, std::int64_t{p.page_index});
    s.bind(4, p.source_path).bind(5, p.detected_barcode).bind(6, p.detected_barcode_type);
    s.bind(7, std::int64_t{p.is_blank ? 1 : 0}).bind(8, std::int64_t{p.rotation_deg});
    s.bind(9, p.captured_at).bind(10, p.source_file).bind(11, p.source_sha256);
  });
}

Result<void> upsert_booklet(Database& db, const Booklet& b) {
  // The lock is held until `conn` goes out of scope, so it covers the whole statement. Code that
  // already holds it calls the version in the rows namespace instead of asking for it again.
  auto conn = db.lock();
  return rows::upsert_booklet(*conn, b);
}

Result<void> insert_page(Database& db, const PageRow& p) {
  auto conn = db.lock();
  return rows::insert_page(*conn, p);
}

Result<std::optional<Batch>> get_batch(Database& db, const std::string& id) {
  auto found = query_all<Batch>(
      db, get_batch_sql(), [&](Statement& s) { s.bind(1, id); }, read_batch);
  if (!found) return found.error();
  if (found->empty()) return std::optional<Batch>();
  return std::optional<Batch>(std::move(found->front()));
}

Result<std::vector<std::string>> list_batch_page_sources(Database& db,
                                                         const std::string& batch_id) {
  return query_all<std::string>(
      db, kBatchPageSources, [&](Statement& s) { s.bind(1, batch_id); },
      [](RowReader& r, std::string& path) { return r.read(path); });
}

// Gives one entry per page, in booklet order and then page order, and fills in what a page row may
// lack.
Result<std::vector<PageCustody>> list_page_custody(Database& db, const std::string& batch_id) {
  return query_all<PageCustody>(
      db, kPageCustody, [&](Statement& s) { s.bind(1, batch_id); },
      [](RowReader& r, PageCustody& c) -> Result<void> {
        OptText file, sha256;
        std::string source_path;
        auto ok = r.read(c.identifier, c.page_index, file, source_path, sha256, c.captured_at);
        // Leaves before the fallbacks below, which would otherwise work on values that were never
        // read.
        if (!ok) return ok;
        // A row without a source_file takes the last part of its source path: "/scans/a/0007.jpg"
        // gives "0007.jpg". A missing digest becomes an empty string, so the caller sees "" and
        // not an error.
        c.source_file = file ? *file : std::filesystem::path(source_path).filename().string();
        c.source_sha256 = sha256.value_or("");
        return {};
      });
}

Result<std::optional<Booklet>> get_booklet(Database& db, const std::string& id) {
  auto found = query_all<Booklet>(
      db, get_booklet_sql(), [&](Statement& s) { s.bind(1, id); }, read_booklet);
  if (!found) return found.error();
  if (found->empty()) return std::optional<Booklet>();
  return std::optional<Booklet>(std::move(found->front()));
}

Result<std::vector<PageRow>> list_booklet_pages(Database& db, const std::string& booklet_id) {
  return query_all<PageRow>(
      db, kBookletPages, [&](Statement& s) { s.bind(1, booklet_id); },
      [](RowReader& r, PageRow& p) -> Result<void> {
        // The table has no boolean type: insert_page stores 0 or 1, and any number but 0 is read
        // back as blank.
        std::uint32_t is_blank = 0;
        std::uint32_t turned = 0;
        auto ok = r.read(p.id, p.booklet_id, p.page_index, p.source_path, p.detected_barcode,
                         p.detected_barcode_type, is_blank, turned, p.captured_at,
                         p.source_file, p.source_sha256);
        p.is_blank = is_blank != 0;
        p.rotation_deg = static_cast<std::int32_t>(turned);
        return ok;
      });
}

Result<std::vector<Booklet>> list_booklets(Database& db, const std::string& batch_id) {
  return query_all<Booklet>(
      db, list_booklets_sql(), [&](Statement& s) { s.bind(1, batch_id); }, read_booklet);
}

// A limit of 0 gives an empty list. SQLite takes a negative LIMIT as no limit at all, which the
// unsigned parameter rules out.
Result<std::vector<SyncCandidate>> list_sync_candidates(Database& db, std::uint32_t limit) {
  return query_all<SyncCandidate>(
      db, list_sync_candidates_sql(), [&](Statement& s) { s.bind(1, std::int64_t{limit}); },
      [](RowReader& r, SyncCandidate& c) -> Result<void> {
        // The booklet is read before the batch because the query lists its 23 columns first; both
        // readers draw on the same row in turn.
        if (auto ok = read_booklet(r, c.booklet); !ok) return ok;
        return read_batch(r, c.batch);
      });
}

Result<std::optional<EncryptionKeyRecord>> get_encryption_key(Database& db,
                                                              const std::string& key_id) {
  auto rows = query_all<EncryptionKeyRecord>(
      db, kGetKey, [&](Statement& s) { s.bind(1, key_id); },
      [](RowReader& r, EncryptionKeyRecord& k) {
        return r.read(k.key_id, k.org_id, k.org_name, k.label, k.source, k.public_key_pem,
                      k.imported_at);
      });
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<EncryptionKeyRecord>();
  return std::optional<EncryptionKeyRecord>(std::move(rows->front()));
}

Result<std::vector<EncryptionKeySummary>> list_encryption_keys(Database& db) {
  return query_all<EncryptionKeySummary>(db, kListKeys, [](RowReader& r, EncryptionKeySummary& k) {
    return r.read(k.key_id, k.org_id, k.org_name, k.label, k.source, k.imported_at);
  });
}

Result<void> upsert_encryption_key(Database& db, const EncryptionKeyRecord& k) {
  return execute(db, kUpsertKey, [&](Statement& s) {
    s.bind(1, k.key_id).bind(2, k.org_id).bind(3, k.org_name).bind(4, k.label);
    s.bind(5, k.source).bind(6, k.public_key_pem).bind(7, k.imported_at);
  });
}

// Deleting an id that is not stored succeeds and changes nothing. Batches and booklets hold their
// key id without a foreign key, so rows that name the deleted key keep that id.
Result<void> delete_encryption_key(Database& db, const std::string& key_id) {
  return execute(db, kDeleteKey, [&](Statement& s) { s.bind(1, key_id); });
}

// dismissed_at is not among the inserted columns, so a new notice starts as open and shows up in
// list_notices.
Result<void> insert_notice(Database& db, const Notice& n) {
  return execute(db, kInsertNotice, [&](Statement& s) {
    s.bind(1, n.id).bind(2, n.level).bind(3, n.code).bind(4, n.message);
    s.bind(5, n.file).bind(6, n.booklet_id).bind(7, n.at);
  });
}

Result<std::vector<Notice>> list_notices(Database& db, std::uint32_t limit) {
  return query_all<Notice>(
      db, kListNotices, [&](Statement& s) { s.bind(1, std::int64_t{limit}); },
      [](RowReader& r, Notice& n) {
        return r.read(n.id, n.level, n.code, n.message, n.file, n.booklet_id, n.at);
      });
}

// Returns false when no notice has this id, and true when it has one, even if that was dismissed
// before. The lookup comes first because an UPDATE that matches no row also succeeds, and so could
// not tell the two apart.
Result<bool> dismiss_notice(Database& db, const std::string& id, const std::string& at) {
  auto found = query_all<std::string>(
      db, kNoticeExists, [&](Statement& s) { s.bind(1, id); },
      [](RowReader& r, std::string& value) { return r.read(value); });
  if (!found) return found.error();
  if (found->empty()) return false;
  auto marked = execute(db, kDismissNotice, [&](Statement& s) { s.bind(1, id).bind(2, at); });
  if (!marked) return marked.error();
  return true;
}

// Dismisses the open notices that match both the booklet and the code. Finding none is a success,
// so it can be called without checking first.
Result<void> dismiss_booklet_notices(Database& db, const std::string& booklet_id,
                                     const std::string& code, const std::string& at) {
  return execute(db, kDismissBookletNotices,
                 [&](Statement& s) { s.bind(1, booklet_id).bind(2, code).bind(3, at); });
}

Result<std::vector<CachedPaper>> list_cached_papers(Database& db) {
  return query_all<CachedPaper>(db, kListPapers, [](RowReader& r, CachedPaper& p) {
    return r.read(p.id, p.title, p.subject_code, p.subject_name, p.class_name, p.paper_set);
  });
}

Result<std::vector<CachedCenter>> list_cached_centers(Database& db) {
  return query_all<CachedCenter>(
      db, kListCenters, [](RowReader& r, CachedCenter& c) { return r.read(c.id, c.name, c.code); });
}

// Swaps both lists in one transaction under one lock, so a reader gets the old lists or the new
// ones and no mixture. If a row fails, for example because an id occurs twice in `papers`, the
// rollback brings both old lists back. An empty vector leaves its table empty.
Result<void> replace_cached_lists(Database& db, const std::vector<CachedPaper>& papers,
                                  const std::vector<CachedCenter>& centers) {
  auto conn = db.lock();
  // Runs on the connection locked above; execute() takes the Database and would not be part of
  // this lock.
  auto run = [&](const std::string& sql, auto bind) { return run_statement(*conn, sql, bind); };
  auto none = [](Statement&) {};

  return conn->transaction([&]() -> Result<void> {
    // The old rows go first because the inserts have no conflict clause: a paper present in both
    // the old and the new list would otherwise be refused by the primary key.
    if (auto r = run("DELETE FROM cached_papers", none); !r) return r;
    for (const auto& p : papers) {
      auto r = run(kInsertPaper, [&](Statement& s) {
        s.bind(1, p.id).bind(2, p.title).bind(3, p.subject_code).bind(4, p.subject_name);
        s.bind(5, p.class_name).bind(6, p.paper_set);
      });
      // Returning the failure from the body is what makes transaction() roll back; carrying on
      // would commit a partial list.
      if (!r) return r;
    }
    if (auto r = run("DELETE FROM cached_centers", none); !r) return r;
    for (const auto& c : centers) {
      auto r = run(kInsertCenter,
                   [&](Statement& s) { s.bind(1, c.id).bind(2, c.name).bind(3, c.code); });
      if (!r) return r;
    }
    return {};
  });
}

}  // namespace qv::db
