#include "db/schema.h"

namespace qv::db {

// CREATE TABLE IF NOT EXISTS leaves an existing table exactly as it is, so a column added to one
// of these definitions reaches new databases only. One that is already in use gets it through an
// entry in kColumnMigrations.
const char* const kSchemaScript = R"SQL(
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS cached_papers (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  subject_code TEXT NOT NULL DEFAULT '',
  subject_name TEXT NOT NULL DEFAULT '',
  class_name TEXT NOT NULL DEFAULT '',
  paper_set TEXT NOT NULL DEFAULT ''
);

CREATE TABLE IF NOT EXISTS cached_centers (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  code TEXT NOT NULL DEFAULT ''
);

CREATE TABLE IF NOT EXISTS batches (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  watch_dir TEXT NOT NULL,
  output_dir TEXT NOT NULL,
  question_paper_id TEXT NOT NULL DEFAULT '',
  scanning_center_id TEXT NOT NULL DEFAULT '',
  scan_mode TEXT NOT NULL DEFAULT 'with_count',
  naming_mode TEXT NOT NULL DEFAULT 'auto_barcode',
  sequence_prefix TEXT NOT NULL DEFAULT 'BOOKLET-',
  sequence_next INTEGER NOT NULL DEFAULT 1,
  main_pages INTEGER NOT NULL,
  supplementary_pages INTEGER NOT NULL,
  jpeg_dpi INTEGER NOT NULL DEFAULT 180,
  jpeg_quality INTEGER NOT NULL DEFAULT 78,
  output_format TEXT NOT NULL DEFAULT 'pdf',
  encryption_key_id TEXT,
  status TEXT NOT NULL DEFAULT 'active',
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS booklets (
  id TEXT PRIMARY KEY,
  batch_id TEXT NOT NULL REFERENCES batches(id) ON DELETE CASCADE,
  identifier TEXT NOT NULL,
  id_type TEXT NOT NULL DEFAULT 'manual',
  roll_number TEXT NOT NULL DEFAULT '',
  barcode_data TEXT NOT NULL DEFAULT '',
  main_pages INTEGER NOT NULL,
  supplementary_count INTEGER NOT NULL DEFAULT 0,
  supplementary_pages INTEGER NOT NULL DEFAULT 4,
  expected_pages INTEGER NOT NULL,
  actual_pages INTEGER NOT NULL DEFAULT 0,
  output_format TEXT NOT NULL DEFAULT 'pdf',
  encryption_key_id TEXT,
  status TEXT NOT NULL DEFAULT 'scanning',
  quarantine_reason TEXT,
  pdf_path TEXT,
  sha256 TEXT,
  file_size_bytes INTEGER,
  remote_sheet_id TEXT,
  sync_attempts INTEGER NOT NULL DEFAULT 0,
  last_sync_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_booklets_batch ON booklets(batch_id);
CREATE INDEX IF NOT EXISTS idx_booklets_status ON booklets(status);
CREATE INDEX IF NOT EXISTS idx_booklets_sha256 ON booklets(sha256);

CREATE TABLE IF NOT EXISTS pages (
  id TEXT PRIMARY KEY,
  booklet_id TEXT NOT NULL REFERENCES booklets(id) ON DELETE CASCADE,
  page_index INTEGER NOT NULL,
  source_path TEXT NOT NULL,
  detected_barcode TEXT,
  detected_barcode_type TEXT,
  is_blank INTEGER NOT NULL DEFAULT 0,
  rotation_deg INTEGER NOT NULL DEFAULT 0,
  captured_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_pages_booklet ON pages(booklet_id, page_index);

CREATE TABLE IF NOT EXISTS encryption_keys (
  key_id TEXT PRIMARY KEY,
  org_id TEXT NOT NULL DEFAULT '',
  org_name TEXT NOT NULL DEFAULT '',
  label TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT 'quorvane',
  public_key_pem TEXT NOT NULL,
  imported_at TEXT NOT NULL
);
)SQL";

// On a new database the first eight entries fail, because the base script already gives batches
// and booklets those columns, and the last two succeed, because its pages table lacks them. The
// NOT NULL columns need their DEFAULT: SQLite refuses to add such a column without one, and the
// rows already there take that value. The array's length is part of the declaration in schema.h,
// so a new entry changes both places.
const std::array<const char*, 10> kColumnMigrations = {
    "ALTER TABLE batches ADD COLUMN scan_mode TEXT NOT NULL DEFAULT 'with_count'",
    "ALTER TABLE batches ADD COLUMN naming_mode TEXT NOT NULL DEFAULT 'auto_barcode'",
    "ALTER TABLE batches ADD COLUMN sequence_prefix TEXT NOT NULL DEFAULT 'BOOKLET-'",
    "ALTER TABLE batches ADD COLUMN sequence_next INTEGER NOT NULL DEFAULT 1",
    "ALTER TABLE batches ADD COLUMN output_format TEXT NOT NULL DEFAULT 'pdf'",
    "ALTER TABLE batches ADD COLUMN encryption_key_id TEXT",
    "ALTER TABLE booklets ADD COLUMN output_format TEXT NOT NULL DEFAULT 'pdf'",
    "ALTER TABLE booklets ADD COLUMN encryption_key_id TEXT",
    // Which photograph made each page: its file name and the SHA-256 of its bytes.
    "ALTER TABLE pages ADD COLUMN source_file TEXT",
    "ALTER TABLE pages ADD COLUMN source_sha256 TEXT",
};

// A NULL dismissed_at marks a notice as still open, which is the condition the index serves.
// booklet_id carries no foreign key, so a notice may name a booklet that has no row, and it stays
// when the booklet's row is deleted.
const char* const kNoticesMigration = R"SQL(
CREATE TABLE IF NOT EXISTS notices (
  id TEXT PRIMARY KEY,
  level TEXT NOT NULL,
  code TEXT NOT NULL,
  message TEXT NOT NULL,
  file TEXT,
  booklet_id TEXT,
  at TEXT NOT NULL,
  dismissed_at TEXT
);

CREATE INDEX IF NOT EXISTS idx_notices_open ON notices(dismissed_at);
)SQL";

// commit_journal.booklet_id does not reference booklets, because an entry is made while the
// booklet has no row yet; a foreign key would refuse it. Both tables do follow their batch and
// lose their rows when it is deleted.
const char* const kRecoveryMigration = R"SQL(
CREATE TABLE IF NOT EXISTS commit_journal (
  booklet_id TEXT PRIMARY KEY,
  batch_id TEXT NOT NULL REFERENCES batches(id) ON DELETE CASCADE,
  booklet TEXT NOT NULL,
  stage TEXT NOT NULL DEFAULT 'closed',
  file_path TEXT,
  sha256 TEXT,
  file_size_bytes INTEGER,
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS open_batches (
  batch_id TEXT PRIMARY KEY REFERENCES batches(id) ON DELETE CASCADE,
  version INTEGER NOT NULL,
  state TEXT NOT NULL,
  pages_waiting INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL
);
)SQL";

// A batch's list of expected candidates: where it came from, and its rows in the list's order.
const char* const kCandidatesMigration = R"SQL(
CREATE TABLE IF NOT EXISTS candidate_lists (
  batch_id TEXT PRIMARY KEY REFERENCES batches(id) ON DELETE CASCADE,
  file_path TEXT NOT NULL,
  attached_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS candidates (
  batch_id TEXT NOT NULL REFERENCES batches(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  roll_number TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (batch_id, roll_number)
);

CREATE INDEX IF NOT EXISTS idx_candidates_order ON candidates(batch_id, position);
)SQL";

// Corrections of written booklets (renamed, set aside, restored) under way: the values the row
// gets, the file that replaces the one it names, and how far the correction got. The
// counterpart of commit_journal for booklets that already have their row.
const char* const kCorrectionsMigration = R"SQL(
CREATE TABLE IF NOT EXISTS correction_journal (
  booklet_id TEXT PRIMARY KEY REFERENCES booklets(id) ON DELETE CASCADE,
  batch_id TEXT NOT NULL,
  action TEXT NOT NULL,
  stage TEXT NOT NULL DEFAULT 'started',
  old_path TEXT NOT NULL,
  identifier TEXT NOT NULL,
  id_type TEXT NOT NULL,
  roll_number TEXT NOT NULL,
  status TEXT NOT NULL,
  quarantine_reason TEXT,
  file_path TEXT,
  sha256 TEXT,
  file_size_bytes INTEGER,
  created_at TEXT NOT NULL
);
)SQL";

namespace {

// Asks for the write-ahead log and returns the journal mode in force afterwards: the pragma
// answers with it, and it stays the old one when the file cannot take a write-ahead log
// (another program holds it, or it is not a file on disk).
Result<std::string> switch_to_wal(Connection& conn) {
  // Stepped as a query because the answer matters: SQLite reports a refused switch as a row with
  // the old mode, not as an error.
  auto pragma = conn.prepare("PRAGMA journal_mode = WAL");
  if (!pragma) return pragma.error();
  auto row = pragma->step();
  if (!row) return row.error();
  // Without a row the mode is unknown; the empty string fails the caller's comparison with "wal",
  // so the opening stops there.
  if (!*row) return std::string();
  return pragma->text(0);
}

}  // namespace

Result<Connection> open_station_database(const std::string& path) {
  auto conn = Connection::open(path);
  if (!conn) return conn.error();

  auto mode = switch_to_wal(*conn);
  if (!mode) return mode.error();
  // Checked before any table is made, so a database refused here has not been given the schema. An
  // in-memory database, for example, answers "memory" and is turned away.
  if (*mode != "wal") {
    return Error("the database cannot use a write-ahead log (its journal mode stays '" + *mode +
                 "'), so a crash could damage it; close any other program that has " + path +
                 " open");
  }
  // With a write-ahead log, NORMAL does not flush the log at each commit: a power cut can lose the
  // latest commits but leaves the file consistent. A write that must survive a power cut, such as
  // the one journal_file_chosen promises, therefore needs more than this setting.
  if (auto r = conn->exec("PRAGMA synchronous = NORMAL"); !r) return r.error();
  // SQLite keeps this setting per connection and ignores a change inside a transaction, so it is
  // made here, at each opening. The REFERENCES and ON DELETE CASCADE clauses have no effect
  // without it.
  if (auto r = conn->exec("PRAGMA foreign_keys = ON"); !r) return r.error();

  if (auto r = conn->exec(kSchemaScript); !r) return r.error();
  // Runs after the base script because ALTER TABLE needs its table to exist. Each entry is a
  // separate call so that a column already present does not keep the following ones from being
  // added.
  for (const char* migration : kColumnMigrations) {
    (void)conn->exec(migration);
  }
  if (auto r = conn->exec(kNoticesMigration); !r) return r.error();
  if (auto r = conn->exec(kRecoveryMigration); !r) return r.error();
  if (auto r = conn->exec(kCandidatesMigration); !r) return r.error();
  if (auto r = conn->exec(kCorrectionsMigration); !r) return r.error();
  return conn;
}

}  // namespace qv::db
