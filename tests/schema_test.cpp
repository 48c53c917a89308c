/*
 * Checks what open_station_database leaves in a SQLite file, both when the file is new and when it
 * already holds tables of an earlier shape. Most tests open a file in a temporary folder and then
 * read it back by path through the probe helpers, so they see what is stored and not what the
 * opening connection believes. One list of expected columns is the reference for a new file, while
 * the upgrade tests build older tables with raw SQL first and open the file afterwards. The rest
 * look at the live connection: its settings, its foreign key enforcement and the error text for
 * paths it cannot open.
 */
#include "db/schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "db/store.h"
#include "support/sqlite_probe.h"
#include "support/temp_dir.h"

namespace qv::db {
namespace {

using test::probe_lines;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// PRAGMA table_info rows: name|type|notnull|default|pk.
const struct {
  const char* table;
  // Order matters, because the list is compared by position with what table_info returns. A text
  // default keeps its SQL quotes, as in 'pdf', and NULL stands for no default. The last number is
  // the column's place in the primary key, not a flag: candidates has batch_id at 1 and
  // roll_number at 2. A key such as id shows notnull 0 because SQLite does not imply NOT NULL for
  // a TEXT PRIMARY KEY.
  std::vector<std::string> columns;
} kExpectedTables[] = {
    {"settings", {"key|TEXT|0|NULL|1", "value|TEXT|1|NULL|0"}},
    {"cached_papers",
     {"id|TEXT|0|NULL|1", "title|TEXT|1|NULL|0", "subject_code|TEXT|1|''|0",
      "subject_name|TEXT|1|''|0", "class_name|TEXT|1|''|0", "paper_set|TEXT|1|''|0"}},
    {"cached_centers", {"id|TEXT|0|NULL|1", "name|TEXT|1|NULL|0", "code|TEXT|1|''|0"}},
    {"batches",
     {"id|TEXT|0|NULL|1", "name|TEXT|1|NULL|0", "watch_dir|TEXT|1|NULL|0",
      "output_dir|TEXT|1|NULL|0", "question_paper_id|TEXT|1|''|0", "scanning_center_id|TEXT|1|''|0",
      "scan_mode|TEXT|1|'with_count'|0", "naming_mode|TEXT|1|'auto_barcode'|0",
      "sequence_prefix|TEXT|1|'BOOKLET-'|0", "sequence_next|INTEGER|1|1|0",
      "main_pages|INTEGER|1|NULL|0", "supplementary_pages|INTEGER|1|NULL|0",
      "jpeg_dpi|INTEGER|1|180|0", "jpeg_quality|INTEGER|1|78|0", "output_format|TEXT|1|'pdf'|0",
      "encryption_key_id|TEXT|0|NULL|0", "status|TEXT|1|'active'|0", "created_at|TEXT|1|NULL|0"}},
    {"booklets",
     {"id|TEXT|0|NULL|1",
      "batch_id|TEXT|1|NULL|0",
      "identifier|TEXT|1|NULL|0",
      "id_type|TEXT|1|'manual'|0",
      "roll_number|TEXT|1|''|0",
      "barcode_data|TEXT|1|''|0",
      "main_pages|INTEGER|1|NULL|0",
      "supplementary_count|INTEGER|1|0|0",
      "supplementary_pages|INTEGER|1|4|0",
      "expected_pages|INTEGER|1|NULL|0",
      "actual_pages|INTEGER|1|0|0",
      "output_format|TEXT|1|'pdf'|0",
      "encryption_key_id|TEXT|0|NULL|0",
      "status|TEXT|1|'scanning'|0",
      "quarantine_reason|TEXT|0|NULL|0",
      "pdf_path|TEXT|0|NULL|0",
      "sha256|TEXT|0|NULL|0",
      "file_size_bytes|INTEGER|0|NULL|0",
      "remote_sheet_id|TEXT|0|NULL|0",
      "sync_attempts|INTEGER|1|0|0",
      "last_sync_error|TEXT|0|NULL|0",
      "created_at|TEXT|1|NULL|0",
      "updated_at|TEXT|1|NULL|0"}},
    {"pages",
     {"id|TEXT|0|NULL|1", "booklet_id|TEXT|1|NULL|0", "page_index|INTEGER|1|NULL|0",
      "source_path|TEXT|1|NULL|0", "detected_barcode|TEXT|0|NULL|0",
      "detected_barcode_type|TEXT|0|NULL|0", "is_blank|INTEGER|1|0|0", "rotation_deg|INTEGER|1|0|0",
      "captured_at|TEXT|1|NULL|0", "source_file|TEXT|0|NULL|0", "source_sha256|TEXT|0|NULL|0"}},
    {"encryption_keys",
     {"key_id|TEXT|0|NULL|1", "org_id|TEXT|1|''|0", "org_name|TEXT|1|''|0", "label|TEXT|1|''|0",
      "source|TEXT|1|'quorvane'|0", "public_key_pem|TEXT|1|NULL|0", "imported_at|TEXT|1|NULL|0"}},
    {"notices",
     {"id|TEXT|0|NULL|1", "level|TEXT|1|NULL|0", "code|TEXT|1|NULL|0", "message|TEXT|1|NULL|0",
      "file|TEXT|0|NULL|0", "booklet_id|TEXT|0|NULL|0", "at|TEXT|1|NULL|0",
      "dismissed_at|TEXT|0|NULL|0"}},
    {"commit_journal",
     {"booklet_id|TEXT|0|NULL|1", "batch_id|TEXT|1|NULL|0", "booklet|TEXT|1|NULL|0",
      "stage|TEXT|1|'closed'|0", "file_path|TEXT|0|NULL|0", "sha256|TEXT|0|NULL|0",
      "file_size_bytes|INTEGER|0|NULL|0", "created_at|TEXT|1|NULL|0"}},
    {"open_batches",
     {"batch_id|TEXT|0|NULL|1", "version|INTEGER|1|NULL|0", "state|TEXT|1|NULL|0",
      "pages_waiting|INTEGER|1|0|0", "updated_at|TEXT|1|NULL|0"}},
    {"candidate_lists",
     {"batch_id|TEXT|0|NULL|1", "file_path|TEXT|1|NULL|0", "attached_at|TEXT|1|NULL|0"}},
    {"candidates",
     {"batch_id|TEXT|1|NULL|1", "position|INTEGER|1|NULL|0", "roll_number|TEXT|1|NULL|2",
      "name|TEXT|1|''|0"}},
    {"correction_journal",
     {"booklet_id|TEXT|0|NULL|1", "batch_id|TEXT|1|NULL|0", "action|TEXT|1|NULL|0",
      "stage|TEXT|1|'started'|0", "old_path|TEXT|1|NULL|0", "identifier|TEXT|1|NULL|0",
      "id_type|TEXT|1|NULL|0", "roll_number|TEXT|1|NULL|0", "status|TEXT|1|NULL|0",
      "quarantine_reason|TEXT|0|NULL|0", "file_path|TEXT|0|NULL|0", "sha256|TEXT|0|NULL|0",
      "file_size_bytes|INTEGER|0|NULL|0", "created_at|TEXT|1|NULL|0"}},
};

std::vector<std::string> table_info(const std::string& db, const std::string& table) {
  return probe_lines(
      db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table + "')");
}

// Everything SQLite knows of the schema, for before/after comparisons.
std::vector<std::string> schema_dump(const std::string& db) {
  // Sorting by name makes two dumps comparable whatever order the objects were created in, and the
  // sql column holds the full CREATE text, so a changed column shows up as well as a new object.
  return probe_lines(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name");
}

TEST(Schema, NewFileHasEveryTableColumnIndexAndKey) {
  test::TempDir dir;
  const std::string path = dir / "scanner.db";
  // The returned connection is a temporary that dies with this statement, so the probes below read
  // the file after it has been let go.
  ASSERT_TRUE(open_station_database(path).ok());

  // Ordering by rowid lists the tables as they were created, with batches ahead of booklets and
  // booklets ahead of pages, which refer to them in that order. A new table has to be entered here
  // and in kExpectedTables; entered here alone, it would pass without its columns being checked.
  EXPECT_THAT(
      probe_lines(path, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"),
      ElementsAre("settings", "cached_papers", "cached_centers", "batches", "booklets", "pages",
                  "encryption_keys", "notices", "commit_journal", "open_batches",
                  "candidate_lists", "candidates", "correction_journal"));
  for (const auto& t : kExpectedTables) {
    EXPECT_EQ(table_info(path, t.table), t.columns) << t.table;
  }

  EXPECT_THAT(probe_lines(path,
                          "SELECT m.name, group_concat(i.name, ',') FROM sqlite_master m, "
                          "pragma_index_info(m.name) i WHERE m.type = 'index' AND m.sql IS NOT "
                          "NULL GROUP BY m.name ORDER BY m.name"),
              ElementsAre("idx_booklets_batch|batch_id", "idx_booklets_sha256|sha256",
                          "idx_booklets_status|status",
                          "idx_candidates_order|batch_id,position",
                          "idx_notices_open|dismissed_at",
                          "idx_pages_booklet|booklet_id,page_index"));

  // A row reads parent table, child column, parent column, delete action. The first three names
  // are quoted because they are SQL keywords.
  EXPECT_THAT(probe_lines(path,
                          "SELECT \"table\", \"from\", \"to\", on_delete FROM "
                          "pragma_foreign_key_list('booklets')"),
              ElementsAre("batches|batch_id|id|CASCADE"));
  // Together with the key above, deleting a batch removes its booklets and through them their
  // pages.
  EXPECT_THAT(probe_lines(path,
                          "SELECT \"table\", \"from\", \"to\", on_delete FROM "
                          "pragma_foreign_key_list('pages')"),
              ElementsAre("booklets|booklet_id|id|CASCADE"));
  // The journal also has a batch_id column, but the single row expected here means that it is tied
  // to its booklet alone.
  EXPECT_THAT(probe_lines(path,
                          "SELECT \"table\", \"from\", \"to\", on_delete FROM "
                          "pragma_foreign_key_list('correction_journal')"),
              ElementsAre("booklets|booklet_id|id|CASCADE"));
  // These go with their batch. commit_journal has a booklet_id too, yet no key on it, so the
  // schema lets a journal row name a booklet that the booklets table does not hold.
  for (const char* table : {"commit_journal", "open_batches", "candidate_lists", "candidates"}) {
    EXPECT_THAT(probe_lines(path, std::string("SELECT \"table\", \"from\", \"to\", on_delete "
                                              "FROM pragma_foreign_key_list('") +
                                      table + "')"),
                ElementsAre("batches|batch_id|id|CASCADE"))
        << table;
  }
  // The write-ahead mode is recorded in the file itself, so another connection can see it. The
  // synchronous and foreign_keys settings belong to one connection and are therefore tested on the
  // connection itself further down.
  EXPECT_THAT(probe_lines(path, "PRAGMA journal_mode"), ElementsAre("wal"));
}

TEST(Schema, SecondOpenChangesNothingAndKeepsRows) {
  test::TempDir dir;
  const std::string path = dir / "scanner.db";
  {
    // The block closes this connection before the schema is dumped and the file opened a second
    // time.
    auto conn = open_station_database(path);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->exec("INSERT INTO settings (key, value) VALUES ('org_name', 'Board')").ok());
  }
  const auto before = schema_dump(path);
  ASSERT_TRUE(open_station_database(path).ok());
  EXPECT_EQ(schema_dump(path), before);
  EXPECT_THAT(probe_lines(path, "SELECT key, value FROM settings"), ElementsAre("org_name|Board"));
}

TEST(Schema, OlderDatabaseGainsMigratedColumnsWithDefaults) {
  test::TempDir dir;
  const std::string path = dir / "scanner.db";
  // The rows go in before the file is opened, so added columns must also get values in rows that
  // exist already. Here batches has 12 columns, booklets 21 and pages 9.
  test::probe(path, R"SQL(
    CREATE TABLE batches (
      id TEXT PRIMARY KEY, name TEXT NOT NULL, watch_dir TEXT NOT NULL,
      output_dir TEXT NOT NULL, question_paper_id TEXT NOT NULL DEFAULT '',
      scanning_center_id TEXT NOT NULL DEFAULT '', main_pages INTEGER NOT NULL,
      supplementary_pages INTEGER NOT NULL, jpeg_dpi INTEGER NOT NULL DEFAULT 180,
      jpeg_quality INTEGER NOT NULL DEFAULT 78, status TEXT NOT NULL DEFAULT 'active',
      created_at TEXT NOT NULL);
    CREATE TABLE booklets (
      id TEXT PRIMARY KEY, batch_id TEXT NOT NULL REFERENCES batches(id) ON DELETE CASCADE,
      identifier TEXT NOT NULL, id_type TEXT NOT NULL DEFAULT 'manual',
      roll_number TEXT NOT NULL DEFAULT '', barcode_data TEXT NOT NULL DEFAULT '',
      main_pages INTEGER NOT NULL, supplementary_count INTEGER NOT NULL DEFAULT 0,
      supplementary_pages INTEGER NOT NULL DEFAULT 4, expected_pages INTEGER NOT NULL,
      actual_pages INTEGER NOT NULL DEFAULT 0, status TEXT NOT NULL DEFAULT 'scanning',
      quarantine_reason TEXT, pdf_path TEXT, sha256 TEXT, file_size_bytes INTEGER,
      remote_sheet_id TEXT, sync_attempts INTEGER NOT NULL DEFAULT 0, last_sync_error TEXT,
      created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
    INSERT INTO batches (id, name, watch_dir, output_dir, main_pages, supplementary_pages,
                         created_at)
      VALUES ('old-batch', 'Old', '/w', '/o', 32, 4, '2025-01-01T00:00:00+00:00');
    INSERT INTO booklets (id, batch_id, identifier, main_pages, expected_pages, status,
                          pdf_path, sha256, created_at, updated_at)
      VALUES ('old-booklet', 'old-batch', 'B-1', 32, 32, 'ready', '/o/B-1.pdf', 'ab',
              '2025-01-01T00:00:01+00:00', '2025-01-01T00:00:01+00:00');
    CREATE TABLE pages (
      id TEXT PRIMARY KEY, booklet_id TEXT NOT NULL REFERENCES booklets(id) ON DELETE CASCADE,
      page_index INTEGER NOT NULL, source_path TEXT NOT NULL, detected_barcode TEXT,
      detected_barcode_type TEXT, is_blank INTEGER NOT NULL DEFAULT 0,
      rotation_deg INTEGER NOT NULL DEFAULT 0, captured_at TEXT NOT NULL);
    INSERT INTO pages (id, booklet_id, page_index, source_path, captured_at)
      VALUES ('old-page', 'old-booklet', 1, '/w/raw/p007.jpg', '2025-01-01T00:00:00+00:00');
  )SQL");

  auto conn = open_station_database(path);
  ASSERT_TRUE(conn.ok()) << conn.error().full_text();
  // The connection is moved into the Database, so conn must not be used from here on.
  Database db(std::move(*conn));

  auto batches = list_batches(db);
  ASSERT_TRUE(batches.ok()) << batches.error().message;
  // Checked with ASSERT because front() on an empty vector is undefined.
  ASSERT_EQ(batches->size(), 1u);
  const Batch& b = batches->front();
  EXPECT_EQ(b.id, "old-batch");
  // The old row never named these columns, so the values seen here are the defaults the added
  // columns brought along.
  EXPECT_EQ(b.scan_mode, "with_count");
  EXPECT_EQ(b.naming_mode, "auto_barcode");
  EXPECT_EQ(b.sequence_prefix, "BOOKLET-");
  EXPECT_EQ(b.sequence_next, 1u);
  EXPECT_EQ(b.output_format, "pdf");
  // This column is nullable and has no default, so the old row holds NULL, which reads back as an
  // empty optional.
  EXPECT_EQ(b.encryption_key_id, std::nullopt);

  auto booklets = list_booklets(db, "old-batch");
  ASSERT_TRUE(booklets.ok()) << booklets.error().message;
  ASSERT_EQ(booklets->size(), 1u);
  EXPECT_EQ(booklets->front().output_format, "pdf");
  EXPECT_EQ(booklets->front().encryption_key_id, std::nullopt);
  EXPECT_EQ(booklets->front().identifier, "B-1");

  // A page row from before the photograph's name and digest were kept: the name comes from its
  // path, the digest is unknown.
  auto custody = list_page_custody(db, "old-batch");
  ASSERT_TRUE(custody.ok()) << custody.error().message;
  ASSERT_EQ(custody->size(), 1u);
  EXPECT_EQ(custody->front().identifier, "B-1");
  EXPECT_EQ(custody->front().source_file, "p007.jpg");
  EXPECT_EQ(custody->front().source_sha256, "");
  // The 9 old columns and the two for the photograph's name and digest. Counts are compared here
  // and not kExpectedTables, because SQLite puts an added column last, whereas a new file has
  // scan_mode in seventh place.
  EXPECT_EQ(table_info(path, "pages").size(), 11u);

  // The tables the old file lacked are created too.
  EXPECT_EQ(table_info(path, "encryption_keys").size(), 7u);
  EXPECT_EQ(table_info(path, "notices").size(), 8u);
  // 12 old columns and 6 added ones; for booklets it is 21 and 2.
  EXPECT_EQ(table_info(path, "batches").size(), 18u);
  EXPECT_EQ(table_info(path, "booklets").size(), 23u);
}

TEST(Schema, EachMigrationRunsOnItsOwn) {
  // A database that already has some of the later columns: the migrations for those fail,
  // and the ones after them must still run.
  test::TempDir dir;
  const std::string path = dir / "scanner.db";
  // This table has 14 columns: scan_mode and naming_mode are there, the four looked for below are
  // not.
  test::probe(path, R"SQL(
    CREATE TABLE batches (
      id TEXT PRIMARY KEY, name TEXT NOT NULL, watch_dir TEXT NOT NULL,
      output_dir TEXT NOT NULL, question_paper_id TEXT NOT NULL DEFAULT '',
      scanning_center_id TEXT NOT NULL DEFAULT '',
      scan_mode TEXT NOT NULL DEFAULT 'with_count',
      naming_mode TEXT NOT NULL DEFAULT 'auto_barcode',
      main_pages INTEGER NOT NULL, supplementary_pages INTEGER NOT NULL,
      jpeg_dpi INTEGER NOT NULL DEFAULT 180, jpeg_quality INTEGER NOT NULL DEFAULT 78,
      status TEXT NOT NULL DEFAULT 'active', created_at TEXT NOT NULL);
  )SQL");
  // Adding a column that exists is an error in SQLite, and the open must still report success.
  ASSERT_TRUE(open_station_database(path).ok());
  const auto columns = table_info(path, "batches");
  // A row starts with the column name and a bar. Matching the bar as well keeps a longer name with
  // the same beginning from counting, and the zero limits rfind to the start of the row.
  auto has = [&](const std::string& name) {
    for (const auto& c : columns) {
      if (c.rfind(name + "|", 0) == 0) return true;
    }
    return false;
  };
  for (const char* name :
       {"sequence_prefix", "sequence_next", "output_format", "encryption_key_id"}) {
    EXPECT_TRUE(has(name)) << name;
  }
  // 14 and the 4 missing ones make 18, the same count as in a new file.
  EXPECT_EQ(columns.size(), 18u);
}

TEST(Schema, ConnectionRunsWithNormalSyncAndForeignKeys) {
  test::TempDir dir;
  auto conn = open_station_database(dir / "scanner.db");
  ASSERT_TRUE(conn.ok());
  // SQLite reports synchronous as a number, where 1 is NORMAL, and foreign_keys as 1 when
  // enforcement is on.
  const std::pair<const char*, int> pragmas[] = {{"PRAGMA synchronous", 1},
                                                 {"PRAGMA foreign_keys", 1}};
  for (const auto& [pragma, expected] : pragmas) {
    auto stmt = conn->prepare(pragma);
    ASSERT_TRUE(stmt.ok());
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(*stmt->integer(0, 0, 3), expected) << pragma;
  }
}

TEST(Schema, ForeignKeysAreEnforced) {
  test::TempDir dir;
  auto conn = open_station_database(dir / "scanner.db");
  ASSERT_TRUE(conn.ok());
  Database db(std::move(*conn));
  // The booklet id matches no row. The REFERENCES clause alone would not stop this insert, since
  // SQLite by default checks foreign keys only on connections that switch it on.
  PageRow page{"p1", "no-such-booklet", 1, "/w/p1.jpg", {}, {}, false, 0, "t", {}, {}};
  auto r = insert_page(db, page);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message, HasSubstr("FOREIGN KEY constraint failed"));
}

TEST(Schema, OpenFailsOnUnusableFiles) {
  test::TempDir dir;
  {
    // Both streams are temporaries, so the content is written out and the files closed before
    // anything opens them. The file needs content: SQLite takes an empty one for a new database.
    std::ofstream(dir / "garbage.db") << std::string(8192, 'x');
    std::ofstream(dir / "plain-file") << "not a folder";
  }
  std::filesystem::create_directory(dir / "a-folder");
  const struct {
    const char* name;
    std::string path;
    const char* message;
  } cases[] = {
      {"not a database", dir / "garbage.db", "file is not a database"},
      {"a directory", dir / "a-folder", "unable to open database file"},
      {"below a regular file", (dir / "plain-file" / "scanner.db").string(),
       "unable to open database file"},
  };
  for (const auto& c : cases) {
    // SQLite reads the header lazily, so the garbage file passes the bare open and fails at the
    // first statement that touches it. The error must be reported from there too, while the other
    // two paths already fail to open.
    auto conn = open_station_database(c.path);
    ASSERT_FALSE(conn.ok()) << c.name;
    EXPECT_THAT(conn.error().message, HasSubstr(c.message)) << c.name;
  }
}

}  // namespace
}  // namespace qv::db
