/*
 * Checks the station database functions against real SQLite files: records go in through the
 * store, come back through its list and get calls, and are compared whole, while some tests also
 * look at the tables directly with SQL. The StoreTest fixture opens a new database for its tests
 * and supplies batch and booklet records that are complete as they stand, so a test sets only the
 * fields it is about. Rows go in parent first: batch, then booklet, then page. The StoreMisfit
 * tests open their own files, because they change rows behind the store and expect the next read
 * to fail with an exact message.
 */
#include "db/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <limits>
#include <thread>

#include "db/schema.h"
#include "support/sqlite_probe.h"
#include "support/temp_dir.h"

namespace qv::db {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A fresh station database in its own folder.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so db() is not used while db_ is
    // still null.
    auto conn = open_station_database(path_);
    ASSERT_TRUE(conn.ok()) << conn.error().full_text();
    db_ = std::make_unique<Database>(std::move(*conn));
  }

  // "2026-12-13T10:00:SS+00:00" style times that sort by n.
  static std::string time_at(int n) {
    char buf[64];
    // n counts seconds after 10:00:00, so 500 gives 10:08:20. The fixed two-digit fields make text
    // order equal time order; keep n from 0 to 3599 so that the minutes stay a real clock value.
    std::snprintf(buf, sizeof buf, "2026-12-13T10:%02d:%02d+00:00", n / 60, n % 60);
    return buf;
  }

  // Batches made without n share the same created_at, so a test that checks the order of batches
  // has to pass distinct values.
  static Batch batch(const std::string& id, int n = 0) {
    Batch b;
    b.id = id;
    b.name = "Batch " + id;
    b.watch_dir = "/w/" + id;
    b.output_dir = "/o/" + id;
    b.main_pages = 32;
    b.supplementary_pages = 4;
    b.created_at = time_at(n);
    return b;
  }

  // Status "ready" with both a path and a hash makes this booklet a sync candidate by default; a
  // test that wants it left out must change one of these. The batch named by batch_id is inserted
  // first by the tests.
  static Booklet booklet(const std::string& id, const std::string& batch_id, int n = 0) {
    Booklet k;
    k.id = id;
    k.batch_id = batch_id;
    k.identifier = "ID-" + id;
    k.main_pages = 32;
    k.expected_pages = 32;
    k.actual_pages = 32;
    k.status = "ready";
    k.pdf_path = "/o/" + id + ".pdf";
    k.sha256 = std::string(64, 'a');
    k.file_size_bytes = 1000;
    k.created_at = time_at(n);
    k.updated_at = time_at(n);
    return k;
  }

  Database& db() { return *db_; }
  std::string path() const { return path_; }

  test::TempDir dir_;
  // Member order matters: path_ is built from dir_, so dir_ comes first, and db_ comes last so
  // that the database object is destroyed before the folder object.
  std::string path_ = dir_ / "scanner.db";
  std::unique_ptr<Database> db_;
};

TEST_F(StoreTest, SettingsAreAbsentThenInsertedThenReplaced) {
  // A missing setting is a successful read that holds nullopt, not an error, so callers have to
  // check both.
  auto missing = get_setting(db(), "api_base_url");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, std::nullopt);

  ASSERT_TRUE(set_setting(db(), "api_base_url", "https://a.example").ok());
  ASSERT_TRUE(set_setting(db(), "api_base_url", "https://b.example").ok());
  auto value = get_setting(db(), "api_base_url");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, "https://b.example");
  // Reading the new value back would not rule out a second row for the same key; the count of 1
  // shows that the second write replaced the first.
  EXPECT_THAT(test::probe_lines(path(), "SELECT count(*) FROM settings"), ElementsAre("1"));
}

TEST_F(StoreTest, BatchesRoundTripAndListTheHundredNewest) {
  // Time 500 is later than the 0 to 149 used below, so this batch must be listed first, where it
  // is compared whole. The sequence number and the quality hold the largest values their 32-bit
  // and 8-bit ranges allow, which would show up any narrowing on the way.
  Batch full = batch("full", 500);
  full.question_paper_id = "qp";
  full.scanning_center_id = "sc";
  full.scan_mode = "without_count";
  full.naming_mode = "manual_roll";
  full.sequence_prefix = "S-";
  full.sequence_next = std::numeric_limits<std::uint32_t>::max();
  full.jpeg_quality = 255;
  full.output_format = "qvenc";
  full.encryption_key_id = "key-1";
  ASSERT_TRUE(insert_batch(db(), full).ok());

  // Inserted in a shuffled order so that the ordering comes from created_at, not rowid.
  for (int i = 0; i < 150; ++i) {
    // 37 and 150 share no factor, so i * 37 mod 150 takes each value from 0 to 149 once: 0, 37,
    // 74, 111, 148, 35 and so on. No id repeats, and insertion order differs from time order.
    const int n = (i * 37) % 150;
    ASSERT_TRUE(insert_batch(db(), batch("b" + std::to_string(n), n)).ok());
  }
  auto listed = list_batches(db());
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  // 151 batches are stored, so the limit of 100 cuts off the oldest 51.
  ASSERT_EQ(listed->size(), 100u);
  EXPECT_EQ(listed->front(), full);
  for (std::size_t i = 1; i < listed->size(); ++i) {
    // Position 0 is "full", so position 1 is b149 and position 99 is b51.
    EXPECT_EQ((*listed)[i].id, "b" + std::to_string(150 - i)) << "position " << i;
  }

  // b7 is too old to be in the list just read but is still in the table, so inserting its id again
  // must fail rather than overwrite the batch.
  auto dup = insert_batch(db(), batch("b7"));
  ASSERT_FALSE(dup.ok());
  EXPECT_THAT(dup.error().message, HasSubstr("UNIQUE constraint failed: batches.id"));
}

TEST_F(StoreTest, UpsertBookletKeepsBatchAndCreationAndReplacesTheRest) {
  ASSERT_TRUE(insert_batch(db(), batch("first")).ok());
  ASSERT_TRUE(insert_batch(db(), batch("second")).ok());
  ASSERT_TRUE(upsert_booklet(db(), booklet("k", "first", 1)).ok());

  // Same id, but another batch and a later time: the upsert has to ignore those two on an existing
  // row. The optional fields are filled too, so that the later rewrite has something to clear.
  Booklet changed = booklet("k", "second", 9);
  changed.identifier = "NEW";
  changed.id_type = "sequence";
  changed.roll_number = "R1";
  changed.barcode_data = "BC";
  changed.main_pages = std::numeric_limits<std::uint32_t>::max();
  changed.supplementary_count = 2;
  changed.supplementary_pages = 6;
  changed.expected_pages = 44;
  changed.actual_pages = 43;
  changed.output_format = "qvenc";
  changed.encryption_key_id = "key";
  changed.status = "synced";
  changed.quarantine_reason = "why";
  changed.pdf_path = "/o/new.qvenc";
  changed.sha256 = std::string(64, 'f');
  // Nine billion does not fit in 32 bits, so a size cut to that width would fail the comparison.
  changed.file_size_bytes = 9'000'000'000ULL;
  changed.remote_sheet_id = "sheet";
  changed.sync_attempts = 3;
  changed.last_sync_error = "none";
  ASSERT_TRUE(upsert_booklet(db(), changed).ok());

  auto in_first = list_booklets(db(), "first");
  ASSERT_TRUE(in_first.ok()) << in_first.error().message;
  ASSERT_EQ(in_first->size(), 1u);
  // Only the batch and the creation time go back to the first write; updated_at stays at time 9
  // from the second.
  Booklet expected = changed;
  expected.batch_id = "first";
  expected.created_at = time_at(1);
  EXPECT_EQ(in_first->front(), expected);

  // The other batch must stay empty, or the upsert moved the booklet or made a second one.
  auto in_second = list_booklets(db(), "second");
  ASSERT_TRUE(in_second.ok());
  EXPECT_TRUE(in_second->empty());

  // Rewriting optional columns back to absent stores NULL again.
  Booklet cleared = booklet("k", "first", 1);
  ASSERT_TRUE(upsert_booklet(db(), cleared).ok());
  auto again = list_booklets(db(), "first");
  ASSERT_TRUE(again.ok());
  // The cleared record already names the kept batch and creation time, so it can be compared whole
  // with no adjustment.
  EXPECT_EQ(again->front(), cleared);
}

TEST_F(StoreTest, ListBookletsIsNewestFirstAndEmptyForUnknownBatch) {
  ASSERT_TRUE(insert_batch(db(), batch("b")).ok());
  // The order 3, 1, 2 is neither newest first nor its reverse, so reading rows by insertion,
  // forwards or backwards, would not give the expected 3, 2, 1.
  for (int n : {3, 1, 2}) {
    ASSERT_TRUE(upsert_booklet(db(), booklet("k" + std::to_string(n), "b", n)).ok());
  }
  auto listed = list_booklets(db(), "b");
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> ids;
  for (const auto& k : *listed) ids.push_back(k.id);
  EXPECT_THAT(ids, ElementsAre("k3", "k2", "k1"));

  auto none = list_booklets(db(), "no-such-batch");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(StoreTest, PagesAreInsertedAfterTheirBooklet) {
  ASSERT_TRUE(insert_batch(db(), batch("b")).ok());
  ASSERT_TRUE(upsert_booklet(db(), booklet("k", "b")).ok());
  // The values are matched to PageRow's fields by position, so a change in the order of its fields
  // must be carried over here.
  PageRow row{"p1", "k",        1,          "/w/p001.jpg",       "123", "barcode", true,
              0,    time_at(1), "p001.jpg", std::string(64, 'a')};
  ASSERT_TRUE(insert_page(db(), row).ok());
  // The same record is reused for the second page: what is not changed here, such as the source
  // path and file, is expected again in the second row.
  row.id = "p2";
  row.page_index = 2;
  row.detected_barcode.reset();
  row.detected_barcode_type.reset();
  row.is_blank = false;
  row.source_sha256.reset();
  ASSERT_TRUE(insert_page(db(), row).ok());
  // Read with plain SQL to check the stored form: flags are 1 or 0 and absent optionals are NULL,
  // not empty text.
  EXPECT_THAT(test::probe_lines(path(),
                                "SELECT id, booklet_id, page_index, source_path, "
                                "detected_barcode, detected_barcode_type, is_blank, "
                                "rotation_deg, source_file, length(source_sha256) FROM pages "
                                "ORDER BY page_index"),
              ElementsAre("p1|k|1|/w/p001.jpg|123|barcode|1|0|p001.jpg|64",
                          "p2|k|2|/w/p001.jpg|NULL|NULL|0|0|p001.jpg|NULL"));
}

// The page manifest's rows: the batch's booklets oldest first, each one's pages in order,
// and nothing of another batch.
TEST_F(StoreTest, PageCustodyFollowsBookletsAndPageOrder) {
  ASSERT_TRUE(insert_batch(db(), batch("b")).ok());
  ASSERT_TRUE(insert_batch(db(), batch("other")).ok());
  ASSERT_TRUE(upsert_booklet(db(), booklet("late", "b", 5)).ok());
  ASSERT_TRUE(upsert_booklet(db(), booklet("early", "b", 1)).ok());
  // Time 0 makes this the oldest booklet, so if rows of other batches slipped in, its page would
  // come first in the result.
  ASSERT_TRUE(upsert_booklet(db(), booklet("elsewhere", "other", 0)).ok());
  const std::tuple<const char*, const char*, std::uint32_t> pages[] = {{"late-2", "late", 2},
                                                                       {"early-1", "early", 1},
                                                                       {"late-1", "late", 1},
                                                                       {"x-1", "elsewhere", 1},
                                                                       {"early-2", "early", 2}};
  for (const auto& [id, booklet_id, index] : pages) {
    // The hash is the first letter of the id repeated 64 times: "late-2" gets 64 times 'l'. The
    // source file starts with the same letter, so the check below can work out the expected hash
    // from the file name and notice a hash that came from the other booklet.
    PageRow row{id,
                booklet_id,
                index,
                std::string("/w/") + id + ".jpg",
                {},
                {},
                false,
                0,
                time_at(index),
                std::string(id) + ".jpg",
                std::string(64, id[0])};
    ASSERT_TRUE(insert_page(db(), row).ok()) << id;
  }
  auto custody = list_page_custody(db(), "b");
  ASSERT_TRUE(custody.ok()) << custody.error().message;
  std::vector<std::string> order;
  for (const auto& c : *custody) {
    // Joining booklet, page number and file into one string checks both levels of ordering, and
    // that the three belong together, in a single comparison.
    order.push_back(c.identifier + "/" + std::to_string(c.page_index) + "/" + c.source_file);
    EXPECT_EQ(c.source_sha256, std::string(64, c.source_file[0]));
  }
  EXPECT_THAT(order, ElementsAre(booklet("early", "b", 1).identifier + "/1/early-1.jpg",
                                 booklet("early", "b", 1).identifier + "/2/early-2.jpg",
                                 booklet("late", "b", 5).identifier + "/1/late-1.jpg",
                                 booklet("late", "b", 5).identifier + "/2/late-2.jpg"));
}

TEST_F(StoreTest, SyncCandidatesAreFilteredOrderedAndLimited) {
  Batch b = batch("b");
  b.naming_mode = "roll_number";
  ASSERT_TRUE(insert_batch(db(), b).ok());
  // The four rows that must be left out have the earliest update times, 1 to 4, so one that passed
  // the filter would come first and show up even with a small limit.
  const struct {
    const char* id;
    const char* status;
    bool has_path;
    bool has_sha;
    int updated;
    bool candidate;
  } rows[] = {
      {"ready-late", "ready", true, true, 50, true},
      {"failed-early", "failed", true, true, 10, true},
      {"ready-mid", "ready", true, true, 30, true},
      {"quarantined", "quarantine", true, true, 1, false},
      {"synced", "synced", true, true, 2, false},
      {"no-path", "ready", false, true, 3, false},
      {"no-sha", "failed", true, false, 4, false},
  };
  for (const auto& r : rows) {
    // Creation time runs against update time: "failed-early" is created at 50 and updated at 10,
    // "ready-late" is created at 10 and updated at 50. Sorting by created_at would therefore give
    // the reverse of the expected order.
    Booklet k = booklet(r.id, "b", 60 - r.updated);
    k.status = r.status;
    if (!r.has_path) k.pdf_path.reset();
    if (!r.has_sha) k.sha256.reset();
    k.updated_at = time_at(r.updated);
    ASSERT_TRUE(upsert_booklet(db(), k).ok()) << r.id;
  }

  auto ids = [&](std::uint32_t limit) {
    auto got = list_sync_candidates(db(), limit);
    std::vector<std::string> out;
    if (!got.ok()) {
      // ASSERT macros return without a value and cannot be used in a lambda that returns a vector,
      // so the failure is recorded and an empty list goes back.
      ADD_FAILURE() << got.error().message;
      return out;
    }
    for (const auto& c : *got) {
      // A candidate carries its whole batch beside the booklet, so the full record is compared and
      // not just the id.
      EXPECT_EQ(c.batch, b) << c.booklet.id;
      EXPECT_EQ(c.booklet.batch_id, "b");
      out.push_back(c.booklet.id);
    }
    return out;
  };
  EXPECT_THAT(ids(25), ElementsAre("failed-early", "ready-mid", "ready-late"));
  // The limit applies after sorting: with 2, the most recently updated candidate is the one
  // dropped. A limit of 0 means no rows, not no limit.
  EXPECT_THAT(ids(2), ElementsAre("failed-early", "ready-mid"));
  EXPECT_THAT(ids(0), ElementsAre());
  // A failed booklet comes back on every call until it is synced.
  EXPECT_THAT(ids(1), ElementsAre("failed-early"));
}

TEST_F(StoreTest, EncryptionKeysUpsertMovesToTopAndDeleteIsIdempotent) {
  auto missing = get_encryption_key(db(), "k1");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, std::nullopt);

  EncryptionKeyRecord k1{"k1", "org", "Board", "old", "quorvane", "PEM-1", time_at(1)};
  EncryptionKeyRecord k2{"k2", "org", "Board", "two", "quorvane", "PEM-2", time_at(2)};
  ASSERT_TRUE(upsert_encryption_key(db(), k1).ok());
  ASSERT_TRUE(upsert_encryption_key(db(), k2).ok());

  auto order = [&] {
    auto list = list_encryption_keys(db());
    std::vector<std::string> ids;
    if (!list.ok()) {
      ADD_FAILURE() << list.error().message;
      return ids;
    }
    // Id and label are joined so that one comparison shows both the position and whether the label
    // was replaced.
    for (const auto& s : *list) ids.push_back(s.key_id + ":" + s.label);
    return ids;
  };
  EXPECT_THAT(order(), ElementsAre("k2:two", "k1:old"));

  // Time 3 is later than k2's time 2, which is what brings k1 to the top. Unlike a booklet's
  // upsert, this one replaces the creation time too, as the whole-record comparison below shows.
  EncryptionKeyRecord k1_again{"k1", "org2", "Board 2", "new", "file", "PEM-1b", time_at(3)};
  ASSERT_TRUE(upsert_encryption_key(db(), k1_again).ok());
  EXPECT_THAT(order(), ElementsAre("k1:new", "k2:two"));
  auto stored = get_encryption_key(db(), "k1");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, k1_again);

  // A profile still named by a batch can be removed; the batch keeps the dangling id.
  Batch b = batch("b");
  b.output_format = "qvenc";
  b.encryption_key_id = "k1";
  ASSERT_TRUE(insert_batch(db(), b).ok());
  ASSERT_TRUE(delete_encryption_key(db(), "k1").ok());
  // The second delete finds no row and must still succeed.
  ASSERT_TRUE(delete_encryption_key(db(), "k1").ok());
  EXPECT_THAT(order(), ElementsAre("k2:two"));
  auto batches = list_batches(db());
  ASSERT_TRUE(batches.ok());
  EXPECT_EQ(batches->front().encryption_key_id, "k1");
}

TEST_F(StoreTest, CachedListsAreReplacedWholeOrNotAtAll) {
  // Given in the opposite order to the one expected back, so the lists cannot simply be returned
  // as they were inserted.
  const std::vector<CachedPaper> papers = {{"p2", "Zoology", "", "", "", ""},
                                           {"p1", "Algebra", "MAT", "Maths", "X", "A"}};
  const std::vector<CachedCenter> centers = {{"c2", "West", "W"}, {"c1", "East", ""}};
  ASSERT_TRUE(replace_cached_lists(db(), papers, centers).ok());

  auto listed_papers = list_cached_papers(db());
  auto listed_centers = list_cached_centers(db());
  ASSERT_TRUE(listed_papers.ok() && listed_centers.ok());
  EXPECT_THAT(*listed_papers, ElementsAre(papers[1], papers[0]));
  EXPECT_THAT(*listed_centers, ElementsAre(centers[1], centers[0]));

  // In the first case the papers themselves clash. In the second the papers are valid and the
  // clash comes from the centres, so it shows that new papers are undone when the centres fail.
  const struct {
    const char* name;
    std::vector<CachedPaper> papers;
    std::vector<CachedCenter> centers;
  } failing[] = {
      {"duplicate paper id", {{"p9", "A", "", "", "", ""}, {"p9", "B", "", "", "", ""}}, {}},
      {"duplicate centre id", {{"p9", "A", "", "", "", ""}}, {{"c9", "N", ""}, {"c9", "M", ""}}},
  };
  for (const auto& f : failing) {
    auto r = replace_cached_lists(db(), f.papers, f.centers);
    ASSERT_FALSE(r.ok()) << f.name;
    EXPECT_THAT(r.error().message, HasSubstr("UNIQUE constraint failed")) << f.name;
    // Both lists must equal what was read before the failed call: neither emptied nor holding p9
    // or c9.
    EXPECT_EQ(*list_cached_papers(db()), *listed_papers) << f.name;
    EXPECT_EQ(*list_cached_centers(db()), *listed_centers) << f.name;
  }

  // The connection is usable again after the rollback, and empty lists clear both tables.
  ASSERT_TRUE(replace_cached_lists(db(), {}, {}).ok());
  EXPECT_TRUE(list_cached_papers(db())->empty());
  EXPECT_TRUE(list_cached_centers(db())->empty());
}

TEST(StoreMisfit, ValuesThatDoNotFitTheirRecordFailTheRead) {
  // The numbers sit just outside the limits: -1 is below zero and 4294967296 is one more than the
  // largest 32-bit value. SQLite can keep text or a fraction in an integer column, so the store
  // has to check the type when it reads.
  const struct {
    const char* name;
    const char* corrupt;  // SQL run on the file after a valid booklet row was written
    const char* message;
  } cases[] = {
      {"negative count", "UPDATE booklets SET main_pages = -1",
       "invalid value in column booklets.main_pages: -1 is outside 0..4294967295"},
      {"count past 32 bits", "UPDATE booklets SET actual_pages = 4294967296",
       "invalid value in column booklets.actual_pages: 4294967296 is outside 0..4294967295"},
      {"text in a count", "UPDATE booklets SET supplementary_count = 'three'",
       "invalid value in column booklets.supplementary_count: expected an integer"},
      {"fraction in a count", "UPDATE booklets SET sync_attempts = 1.5",
       "invalid value in column booklets.sync_attempts: expected an integer"},
      {"negative file size", "UPDATE booklets SET file_size_bytes = -5",
       "invalid value in column booklets.file_size_bytes: -5 is outside 0..9223372036854775807"},
      {"number in text", "UPDATE booklets SET pdf_path = x'00ff'",
       "invalid value in column booklets.pdf_path: expected text"},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps one damaged value from causing the failure expected of the
    // next.
    test::TempDir dir;
    const std::string path = dir / "scanner.db";
    {
      auto conn = open_station_database(path);
      ASSERT_TRUE(conn.ok());
      Database db(std::move(*conn));
      Batch b;
      b.id = "b";
      b.created_at = "t";
      ASSERT_TRUE(insert_batch(db, b).ok());
      Booklet k;
      k.id = "k";
      k.batch_id = "b";
      // Status, path and hash are set so that the booklet counts as a sync candidate; otherwise
      // list_sync_candidates would skip the damaged row and succeed.
      k.status = "ready";
      k.pdf_path = "/o/k.pdf";
      k.sha256 = "ab";
      ASSERT_TRUE(upsert_booklet(db, k).ok());
    }
    // Runs after the block above has destroyed its Database; the file is then opened again, so the
    // damaged value is met by a new connection.
    test::probe(path, c.corrupt);
    auto conn = open_station_database(path);
    ASSERT_TRUE(conn.ok());
    Database db(std::move(*conn));
    auto listed = list_booklets(db, "b");
    ASSERT_FALSE(listed.ok()) << c.name;
    EXPECT_EQ(listed.error().message, c.message) << c.name;
    // Both readers must reject the row with the same message, so a damaged booklet is not passed
    // on for syncing with a wrong value.
    auto candidates = list_sync_candidates(db, 25);
    ASSERT_FALSE(candidates.ok()) << c.name;
    EXPECT_EQ(candidates.error().message, c.message) << c.name;
  }
}

TEST(StoreMisfit, NullInRequiredTextAndOversizedQualityFailTheRead) {
  test::TempDir dir;
  const std::string path = dir / "scanner.db";
  // Tables written by another program without the NOT NULL rules.
  test::probe(path, R"SQL(
    CREATE TABLE cached_papers (id TEXT PRIMARY KEY, title TEXT, subject_code TEXT,
                                subject_name TEXT, class_name TEXT, paper_set TEXT);
    INSERT INTO cached_papers VALUES ('p1', NULL, '', '', '', '');
  )SQL");
  auto conn = open_station_database(path);
  ASSERT_TRUE(conn.ok());
  Database db(std::move(*conn));
  auto papers = list_cached_papers(db);
  ASSERT_FALSE(papers.ok());
  EXPECT_EQ(papers.error().message,
            "invalid value in column cached_papers.title: NULL where text is required");

  Batch b;
  b.id = "b";
  b.created_at = "t";
  ASSERT_TRUE(insert_batch(db, b).ok());
  // 256 is one more than an 8-bit quality can hold; cut to 8 bits it would become 0, so the read
  // has to fail instead.
  test::probe(path, "UPDATE batches SET jpeg_quality = 256");
  auto batches = list_batches(db);
  ASSERT_FALSE(batches.ok());
  EXPECT_EQ(batches.error().message,
            "invalid value in column batches.jpeg_quality: 256 is outside 0..255");
}

// Four threads share one Database and mix writes with reads, 150 rounds each, with no locking in
// the test itself.
TEST_F(StoreTest, ConcurrentCallersAreSerialisedByTheDbLock) {
  ASSERT_TRUE(insert_batch(db(), batch("b")).ok());
  constexpr int kThreads = 4, kEach = 150;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run; the rest
    // is shared by reference, which holds because the threads are joined before those variables go
    // away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread and round make the id, such as "2-17", so threads never write the same booklet or
        // page and a lost write shows in the final counts.
        std::string id = std::to_string(t);
        id += '-';
        id += std::to_string(i);
        // Failures are counted in an atomic and checked once after the join, so one failed call
        // does not end a thread's remaining rounds. The booklet goes in before the page that
        // refers to it.
        if (!upsert_booklet(db(), booklet(id, "b", i)).ok()) ++failures;
        PageRow page{id + "-p", id, 1, "/w/x.jpg", {}, {}, false, 0, "t", {}, {}};
        if (!insert_page(db(), page).ok()) ++failures;
        if (!list_sync_candidates(db(), 5).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto listed = list_booklets(db(), "b");
  ASSERT_TRUE(listed.ok());
  // 4 threads times 150 rounds gives 600 booklets, and the SQL count below expects the same number
  // of pages.
  EXPECT_EQ(listed->size(), std::size_t{kThreads * kEach});
  EXPECT_THAT(test::probe_lines(path(), "SELECT count(*) FROM pages"),
              ElementsAre(std::to_string(kThreads * kEach)));
}

}  // namespace
}  // namespace qv::db
