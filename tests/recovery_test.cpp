// What survives a crash, below the station: the recorded booklet-assembly state and its text
// form, the store's journal and recorded states, and settling the journal at start-up on a real
// SQLite file with real page photographs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/digest.h"
#include "core/read_file.h"
#include "core/recorded_state.h"
#include "db/recovery_store.h"
#include "db/schema.h"
#include "output/commit.h"
#include "splitter/splitter.h"
#include "support/files.h"
#include "support/images.h"
#include "support/sqlite_probe.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

Page page(std::uint32_t index, std::string path) {
  Page p;
  p.id = "page-" + std::to_string(index);
  p.page_index = index;
  p.source_path = std::move(path);
  p.captured_at = "2026-12-14T05:00:0" + std::to_string(index % 10) + "Z";
  p.content_sha256 = std::string(64, static_cast<char>('0' + index % 10));
  return p;
}

// ---- the text form -------------------------------------------------------------------------

TEST(RecordedState, EveryPartOfTheStateComesBackExactlyWithoutPreviews) {
  SplitterState s;
  s.scan_mode = "with_count";
  s.naming_mode = "roll_number";
  s.sequence_prefix = "HALL-\xe0\xa4\x95-";  // Devanagari KA
  s.sequence_next = 41;
  s.main_pages = 4;
  s.supplementary_pages = 2;
  s.manual_roll_number = "  typed ";
  s.booklet_counter = 7;
  s.open_booklet = ActiveBooklet{};
  s.open_booklet->id = "b-1";
  s.open_booklet->identifier = "2024001";
  s.open_booklet->id_type = "roll";
  s.open_booklet->roll_number = "2024001";
  s.open_booklet->main_pages = 4;
  s.open_booklet->supplementary_count = 1;
  s.open_booklet->supplementary_pages = 2;
  s.open_booklet->quarantine_reason = "kept";
  s.open_booklet->created_at = "2026-12-14T05:00:00Z";
  s.open_booklet->pages = {page(1, "/raw/ok.jpg"),
                           // A file name that is not UTF-8, as a camera may write it.
                           page(2, std::string("/raw/\xff\xfe-\x80.jpg"))};
  s.open_booklet->pages[0].detected_roll_number = "2024001";
  s.open_booklet->pages[1].detected_barcode = "QR \"quoted\"";
  s.open_booklet->pages[1].detected_barcode_type = "qr";
  s.open_booklet->pages[1].is_blank = true;
  s.open_booklet->pages[1].warnings = {"same_as_previous", "blurred"};
  s.held_page = page(3, "/raw/cover.jpg");
  s.held_page->detected_roll_number = "2024002";
  s.drift_alert =
      DriftAlert{"early_cover", "New cover ...", 4, 2, "2024002", "/raw/cover.jpg", std::nullopt, {}};

  SplitterState with_previews = s;
  with_previews.open_booklet->pages[0].preview_data_url = "data:image/jpeg;base64,AAAA";
  with_previews.open_booklet->pages[0].fingerprint = {7, 7, 7};
  auto back = splitter_state_from_text(splitter_state_text(with_previews));
  ASSERT_TRUE(back.ok()) << back.error().full_text();
  EXPECT_EQ(*back, s);
  EXPECT_EQ(pages_waiting(s), 3u);

  const ClosedBooklet closed{*s.open_booklet, "Force-closed with 2 of 6 expected pages"};
  auto closed_back = closed_booklet_from_text(closed_booklet_text(closed));
  ASSERT_TRUE(closed_back.ok()) << closed_back.error().full_text();
  EXPECT_EQ(*closed_back, closed);
}

TEST(RecordedState, DamagedTextIsRefusedWithAReason) {
  const std::string whole = splitter_state_text(SplitterState{});
  for (const std::string& text :
       {std::string(), whole.substr(0, whole.size() / 2), std::string("{\"scanMode\":1}"),
        std::string("[]")}) {
    auto state = splitter_state_from_text(text);
    ASSERT_FALSE(state.ok()) << text;
    EXPECT_THAT(state.error().full_text(), HasSubstr("recorded state is damaged")) << text;
    EXPECT_FALSE(closed_booklet_from_text(text).ok()) << text;
  }
}

// A Splitter rebuilt from its state goes on as the one it was taken from would have: the
// same booklet closes at the same page with the same name, and the next one is numbered on.
TEST(RecordedState, ARestoredSplitterGoesOnWhereTheRecordedOneStood) {
  Splitter original("with_count", "auto_sequence", "R-", 5, 3, 1);
  (void)original.on_page(page(1, "/raw/1.jpg"));
  (void)original.on_page(page(2, "/raw/2.jpg"));
  auto restored_state = splitter_state_from_text(splitter_state_text(original.state()));
  ASSERT_TRUE(restored_state.ok());
  Splitter restored(*restored_state);

  auto a = original.on_page(page(3, "/raw/3.jpg"));
  auto b = restored.on_page(page(3, "/raw/3.jpg"));
  ASSERT_TRUE(std::holds_alternative<PageFinished>(a));
  ASSERT_TRUE(std::holds_alternative<PageFinished>(b));
  EXPECT_EQ(std::get<PageFinished>(b).booklet, std::get<PageFinished>(a).booklet);
  EXPECT_EQ(std::get<PageFinished>(b).booklet.identifier, "R-005");
  EXPECT_EQ(restored.state(), original.state());
}

// ---- the store -----------------------------------------------------------------------------

class RecoveryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = db::open_station_database(db_path());
    ASSERT_TRUE(conn.ok()) << conn.error().full_text();
    db_ = std::make_unique<db::Database>(std::move(*conn));
    batch_.id = "batch-1";
    batch_.name = "Hall 4";
    batch_.watch_dir = (dir_ / "raw").string();
    batch_.output_dir = (dir_ / "out").string();
    batch_.main_pages = 2;
    batch_.supplementary_pages = 1;
    batch_.created_at = "2026-12-14T05:00:00Z";
    ASSERT_TRUE(db::insert_batch(*db_, batch_).ok());
    fs::create_directories(dir_ / "raw");
    for (int i = 1; i <= 2; ++i) {
      test::magick({"-size", "600x800", "xc:white", "-fill", "black", "-draw",
                    "rectangle 50," + std::to_string(100 * i) + " 300,160",
                    (dir_ / "raw" / ("p" + std::to_string(i) + ".png")).string()});
    }
  }

  std::string db_path() const { return (dir_ / "scanner.db").string(); }
  std::vector<std::string> rows(const std::string& sql) const {
    return test::probe_lines(db_path(), sql);
  }

  ClosedBooklet closed(const std::string& id) const {
    ClosedBooklet c;
    c.booklet.id = id;
    c.booklet.identifier = "SEQ-" + id;
    c.booklet.id_type = "sequence";
    c.booklet.main_pages = 2;
    c.booklet.supplementary_pages = 1;
    c.booklet.created_at = "2026-12-14T05:01:00Z";
    for (std::uint32_t i = 1; i <= 2; ++i) {
      c.booklet.pages.push_back(
          page(i, (dir_ / "raw" / ("p" + std::to_string(i) + ".png")).string()));
      c.booklet.pages.back().id = id + "-page-" + std::to_string(i);
    }
    return c;
  }

  db::OpenState state(std::uint64_t version, std::uint32_t pages) const {
    return db::OpenState{batch_.id, version, "state " + std::to_string(version), pages,
                         "2026-12-14T05:02:00Z"};
  }

  test::TempDir dir_;
  std::unique_ptr<db::Database> db_;
  Batch batch_;
};

TEST_F(RecoveryStore, AnOlderRecordNeverReplacesANewerOne) {
  const auto s5 = state(5, 3), s4 = state(4, 2), s6 = state(6, 0);
  ASSERT_TRUE(db::record_open_state(*db_, &s5, {}).ok());
  ASSERT_TRUE(db::record_open_state(*db_, &s4, {}).ok());  // written late by a slower thread
  EXPECT_THAT(rows("SELECT version, state, pages_waiting FROM open_batches"),
              ElementsAre("5|state 5|3"));
  ASSERT_TRUE(db::record_open_state(*db_, &s6, {}).ok());
  auto listed = db::list_open_states(*db_);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().pages_waiting, 0u);
  EXPECT_EQ(listed->front().state, "");  // the list leaves the text out
  auto got = db::get_open_state(*db_, batch_.id);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->state, "state 6");
}

TEST_F(RecoveryStore, TheRecordAndTheClosedBookletAreWrittenTogetherOrNotAtAll) {
  const auto s1 = state(1, 0);
  db::JournalEntry entry = journal_entry(batch_, closed("k1"));
  db::JournalEntry orphan = entry;
  orphan.booklet_id = "k2";
  orphan.batch_id = "no-such-batch";  // fails its foreign key
  EXPECT_FALSE(db::record_open_state(*db_, &s1, {entry, orphan}).ok());
  EXPECT_THAT(rows("SELECT count(*) FROM open_batches"), ElementsAre("0"));
  EXPECT_THAT(rows("SELECT count(*) FROM commit_journal"), ElementsAre("0"));

  ASSERT_TRUE(db::record_open_state(*db_, &s1, {entry}).ok());
  ASSERT_TRUE(db::journal_file_chosen(*db_, "k1", "/out/x.pdf", std::string(64, 'a'), 10).ok());
  // Entering the same booklet again (a retry) keeps how far its commit got.
  ASSERT_TRUE(db::record_open_state(*db_, nullptr, {entry}).ok());
  EXPECT_THAT(rows("SELECT stage, file_path, file_size_bytes FROM commit_journal"),
              ElementsAre("writing|/out/x.pdf|10"));
  // The station's connection is back at NORMAL (1) after the flushed write.
  auto conn = db_->lock();
  auto sync = conn->prepare("PRAGMA synchronous");
  ASSERT_TRUE(sync.ok());
  auto row = sync->step();
  ASSERT_TRUE(row.ok() && *row);
  auto level = sync->integer(0, 0, 3);
  ASSERT_TRUE(level.ok());
  EXPECT_EQ(*level, 1);
}

// Giving up the other batches' open booklets at a switch is final: a record of the replaced
// batch taken before the switch and written after it does not bring its booklet back.
TEST_F(RecoveryStore, GivingUpOpenBookletsOutlastsRecordsStillOnTheirWay) {
  Batch other = batch_;
  other.id = "batch-2";
  ASSERT_TRUE(db::insert_batch(*db_, other).ok());
  auto a3 = state(3, 2), b4 = state(4, 1), a5 = state(5, 3);
  b4.batch_id = other.id;
  ASSERT_TRUE(db::record_open_state(*db_, &a3, {}).ok());
  ASSERT_TRUE(db::record_open_state(*db_, &b4, {}).ok());

  // batch-2 takes over at version 6 from batch-1, whose record 5 is written only afterwards.
  ASSERT_TRUE(db::discard_open_states(*db_, other.id, batch_.id, 6, "2026-12-14T05:03:00Z").ok());
  ASSERT_TRUE(db::record_open_state(*db_, &a5, {}).ok());
  EXPECT_THAT(rows("SELECT batch_id, version, pages_waiting FROM open_batches ORDER BY batch_id"),
              ElementsAre("batch-1|6|0", "batch-2|4|1"));

  // The replaced batch gets its empty record even when it had none yet.
  ASSERT_TRUE(test::probe(db_path(), "DELETE FROM open_batches").empty());
  ASSERT_TRUE(db::discard_open_states(*db_, other.id, batch_.id, 8, "2026-12-14T05:04:00Z").ok());
  ASSERT_TRUE(db::record_open_state(*db_, &a5, {}).ok());
  EXPECT_THAT(rows("SELECT batch_id, version, pages_waiting FROM open_batches"),
              ElementsAre("batch-1|8|0"));
}

// ---- settling the journal ------------------------------------------------------------------

// Where a crash may have left one commit, and what the next start-up must make of it.
enum class Left { kClosed, kFileChosenNotWritten, kFileWritten, kFileOfOtherContent, kRowsWritten };

TEST_F(RecoveryStore, StartUpCompletesWhatIsWholeAndGivesBackTheRest) {
  const struct {
    const char* name;
    Left left;
    bool recorded;  // rows and logs afterwards; otherwise the booklet is given back unwritten
  } cases[] = {
      {"nothing written", Left::kClosed, false},
      {"file chosen, not written", Left::kFileChosenNotWritten, false},
      {"file whole, no rows", Left::kFileWritten, true},
      {"another file under the chosen name", Left::kFileOfOtherContent, false},
      {"rows written, logs not", Left::kRowsWritten, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "k" + std::to_string(++n);
    const ClosedBooklet booklet = closed(id);
    const fs::path folder = batch_output_folder(batch_);
    const fs::path file = folder / ("SEQ-" + id + ".pdf");
    fs::create_directories(folder);
    ASSERT_TRUE(db::record_open_state(*db_, nullptr, {journal_entry(batch_, booklet)}).ok());

    const std::string bytes = "%PDF-1.5 booklet " + id + "\n%%EOF\n";
    if (c.left == Left::kRowsWritten) {
      // A whole commit but for the logs and the journal's last step.
      ASSERT_TRUE(commit_booklet(*db_, batch_, booklet.booklet, std::nullopt).ok());
      ASSERT_TRUE(db::record_open_state(*db_, nullptr, {journal_entry(batch_, booklet)}).ok());
      test::probe(db_path(), "UPDATE commit_journal SET stage = 'recorded' WHERE booklet_id = '" +
                                 id + "'");
      fs::remove(folder / "scan-log.csv");
    } else if (c.left != Left::kClosed) {
      ASSERT_TRUE(
          db::journal_file_chosen(*db_, id, file.string(), sha256_hex(bytes), bytes.size()).ok());
      if (c.left == Left::kFileWritten) test::write_bytes(file, bytes);
      if (c.left == Left::kFileOfOtherContent) test::write_bytes(file, "%PDF-1.5 someone else's");
    }

    JournalSettlement settled = settle_commit_journal(*db_);
    EXPECT_TRUE(settled.failures.empty());
    if (c.recorded) {
      EXPECT_EQ(settled.recorded, 1u);
      EXPECT_TRUE(settled.unwritten.empty());
      EXPECT_THAT(rows("SELECT actual_pages, status FROM booklets WHERE id = '" + id + "'"),
                  ElementsAre("2|ready"));
      EXPECT_THAT(rows("SELECT count(*) FROM pages WHERE booklet_id = '" + id + "'"),
                  ElementsAre("2"));
      auto log = read_whole_file(folder / "scan-log.csv");
      ASSERT_TRUE(log.ok());
      EXPECT_THAT(*log, HasSubstr("SEQ-" + id));
      EXPECT_THAT(rows("SELECT count(*) FROM commit_journal WHERE booklet_id = '" + id + "'"),
                  ElementsAre("0"));
    } else {
      EXPECT_EQ(settled.recorded, 0u);
      ASSERT_EQ(settled.unwritten.size(), 1u);
      EXPECT_EQ(settled.unwritten[0].first, batch_);
      EXPECT_EQ(settled.unwritten[0].second, booklet);
      EXPECT_THAT(rows("SELECT count(*) FROM booklets WHERE id = '" + id + "'"), ElementsAre("0"));
      // Still journalled: a second crash before it is written gives it back again.
      EXPECT_THAT(rows("SELECT count(*) FROM commit_journal WHERE booklet_id = '" + id + "'"),
                  ElementsAre("1"));
      // A file the writer did not finish is never its own: another file stays untouched.
      EXPECT_EQ(fs::exists(file), c.left == Left::kFileOfOtherContent);
      // Written at last, the booklet leaves the journal.
      ASSERT_TRUE(commit_booklet(*db_, batch_, booklet.booklet, std::nullopt).ok());
      EXPECT_THAT(rows("SELECT count(*) FROM commit_journal WHERE booklet_id = '" + id + "'"),
                  ElementsAre("0"));
    }
  }
}

// ---- the connection ------------------------------------------------------------------------

TEST(StationDatabase, ADatabaseWithoutAWriteAheadLogIsRefused) {
  // SQLite keeps an in-memory database's journal in memory whatever is asked.
  auto conn = db::open_station_database("file:station?mode=memory");
  ASSERT_FALSE(conn.ok());
  EXPECT_THAT(conn.error().full_text(), HasSubstr("cannot use a write-ahead log"));
  EXPECT_THAT(conn.error().full_text(), HasSubstr("'memory'"));
}

TEST(StationDatabase, AFailedTransactionLeavesNothingBehind) {
  test::TempDir dir;
  auto conn = db::open_station_database((dir / "scanner.db").string());
  ASSERT_TRUE(conn.ok());
  auto kept = conn->transaction([&]() -> Result<void> {
    (void)conn->exec("INSERT INTO settings (key, value) VALUES ('a', '1')");
    return Error("the body failed");
  });
  ASSERT_FALSE(kept.ok());
  EXPECT_EQ(kept.error().full_text(), "the body failed");
  EXPECT_THAT(test::probe_lines((dir / "scanner.db").string(), "SELECT count(*) FROM settings"),
              ElementsAre("0"));

  // A transaction that SQLite has already ended (here the body ends it) has nothing left to
  // roll back: the failure is reported as it is, and the connection is out of the transaction.
  auto ended = conn->transaction([&]() -> Result<void> {
    (void)conn->exec("INSERT INTO settings (key, value) VALUES ('b', '2')");
    (void)conn->exec("ROLLBACK");
    return Error("the body failed");
  });
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().full_text(), "the body failed");
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_TRUE(conn->transaction([] { return Result<void>(); }).ok());
  EXPECT_THAT(test::probe_lines((dir / "scanner.db").string(), "SELECT count(*) FROM settings"),
              ElementsAre("0"));
}

}  // namespace
}  // namespace qv
