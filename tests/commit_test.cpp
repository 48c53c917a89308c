// Committing finished booklets: the file, the rows, the logs, and what stops a commit.

#include "output/commit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "db/schema.h"
#include "output/encryption.h"
#include "splitter/splitter.h"
#include "support/images.h"
#include "support/openssl_keys.h"
#include "support/process.h"
#include "support/sqlite_probe.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Commits booklets into a real database and a temporary folder, then compares the files on disk
// and the stored rows with what was handed in. The fixture opens the database, stores one batch
// and draws one page image; `booklet` builds the input and `rows` reads the result back by SQL
// from the database path. Tests alter `batch_` or a copy of it in memory to steer the output,
// while the stored batch row stays as it was inserted.
class CommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = db::open_station_database(db_path());
    ASSERT_TRUE(conn.ok());
    db_ = std::make_unique<db::Database>(std::move(*conn));
    batch_.id = "batch-1";
    // The colon and the slash can't stay in a folder name; each becomes an underscore, giving
    // `Physics_ Set A_B` in the paths below.
    batch_.name = "Physics: Set A/B";
    batch_.watch_dir = (dir_ / "raw").string();
    batch_.output_dir = (dir_ / "out").string();
    batch_.main_pages = 8;
    batch_.supplementary_pages = 4;
    batch_.created_at = "2026-12-13T10:00:00+00:00";
    // Must come before any commit, since a booklet row refers to its batch by a foreign key.
    ASSERT_TRUE(db::insert_batch(*db_, batch_).ok());
    fs::create_directories(dir_ / "raw");
    // One image serves as the source of all pages, so removing it breaks every page at once.
    test::magick({"-size", "800x600", "xc:white", "-fill", "black", "-draw",
                  "rectangle 100,100 300,140", (dir_ / "raw" / "page.jpg").string()});
  }

  std::string db_path() const { return (dir_ / "scanner.db").string(); }

  // Builds the same booklet each time apart from its page count, so two calls give equal booklet
  // and page ids; the repeated commit test depends on that. With two supplements of four pages it
  // expects 8 + 2 x 4 = 16 pages, whatever `pages` is.
  FinishedBooklet booklet(std::size_t pages) const {
    FinishedBooklet b;
    b.id = "booklet-1";
    b.identifier = "ROLL-17";
    b.id_type = "roll";
    b.roll_number = "ROLL-17";
    b.main_pages = 8;
    b.supplementary_count = 2;
    b.supplementary_pages = 4;
    b.created_at = "2026-12-13T10:05:00+00:00";
    for (std::size_t i = 0; i < pages; ++i) {
      Page p;
      p.id = "page-" + std::to_string(i + 1);
      p.page_index = static_cast<std::uint32_t>(i + 1);
      p.source_path = (dir_ / "raw" / "page.jpg").string();
      // Only the first page carries a barcode, so the page rows show both a stored value and NULL.
      if (i == 0) {
        p.detected_barcode = "BC-1";
        p.detected_barcode_type = "barcode";
      }
      // The third page is the blank one; a booklet of two pages has none.
      p.is_blank = i == 2;
      // The remainder keeps the seconds to one digit, so the timestamp stays well formed past ten
      // pages; page 11 repeats the time of page 1.
      p.captured_at = "2026-12-13T10:04:0" + std::to_string(i % 10) + "+00:00";
      b.pages.push_back(p);
    }
    return b;
  }

  // Gives one string per row, its columns joined by `|` and SQL NULL written as `NULL`, which
  // keeps it distinct from an empty text.
  std::vector<std::string> rows(const std::string& sql) {
    return test::probe_lines(db_path(), sql);
  }

  // Declared first and so destroyed last: the database is closed before its folder goes.
  test::TempDir dir_;
  std::unique_ptr<db::Database> db_;
  Batch batch_;
};

TEST_F(CommitTest, WritesTheFileTheRowsAndTheLogs) {
  // Fifteen pages where sixteen are expected, yet without a reason the row is `ready`: the page
  // count alone does not quarantine a booklet.
  auto committed = commit_booklet(*db_, batch_, booklet(15), std::nullopt);
  ASSERT_TRUE(committed.ok()) << committed.error().full_text();

  const fs::path folder = dir_ / "out" / "Physics_ Set A_B";
  const fs::path pdf = folder / "ROLL-17.pdf";
  EXPECT_EQ(committed->file, pdf);
  EXPECT_FALSE(committed->logs_failed);
  EXPECT_FALSE(committed->page_rows_failed);
  ASSERT_TRUE(fs::exists(pdf));
  // The digest is computed by a separate program, so the stored one is not checked against itself.
  // The first 64 characters of its output are the hex digest; the file name follows.
  const auto sha = test::run("/usr/bin/sha256sum", {{pdf.string()}});
  const std::string digest = sha.out.substr(0, 64);

  EXPECT_THAT(rows("SELECT id, batch_id, identifier, id_type, roll_number, barcode_data, "
                   "main_pages, supplementary_count, supplementary_pages, expected_pages, "
                   "actual_pages, output_format, encryption_key_id, status, quarantine_reason, "
                   "pdf_path, sha256, file_size_bytes, remote_sheet_id, sync_attempts, "
                   "last_sync_error, created_at FROM booklets"),
              ElementsAre("booklet-1|batch-1|ROLL-17|roll|ROLL-17||8|2|4|16|15|pdf|NULL|ready|"
                          "NULL|" +
                          pdf.string() + "|" + digest + "|" + std::to_string(fs::file_size(pdf)) +
                          "|NULL|0|NULL|2026-12-13T10:05:00+00:00"));
  const auto pages = rows(
      "SELECT id, booklet_id, page_index, detected_barcode, detected_barcode_type, is_blank, "
      "rotation_deg FROM pages ORDER BY page_index");
  // Stops the test before the indexing below if rows are missing.
  ASSERT_EQ(pages.size(), 15u);
  EXPECT_EQ(pages[0], "page-1|booklet-1|1|BC-1|barcode|0|0");
  EXPECT_EQ(pages[2], "page-3|booklet-1|3|NULL|NULL|1|0");

  std::ifstream log(folder / "scan-log.csv");
  std::string header, line;
  std::getline(log, header);
  std::getline(log, line);
  // After the 8 main pages come the 2 supplements, the 8 pages they make at four each, and the 15
  // pages really present.
  EXPECT_THAT(line, HasSubstr("\"ROLL-17\",1,8,2,8,15,\"pdf\""));
  EXPECT_TRUE(fs::exists(folder / "batch-manifest.csv"));
}

TEST_F(CommitTest, AReasonMeansQuarantine) {
  ASSERT_TRUE(
      commit_booklet(*db_, batch_, booklet(3), "Force-closed with 3 of 16 expected pages").ok());
  EXPECT_THAT(rows("SELECT status, quarantine_reason FROM booklets"),
              ElementsAre("quarantine|Force-closed with 3 of 16 expected pages"));
}

TEST_F(CommitTest, CommittingAgainUpdatesTheRowAndKeepsTheFirstPages) {
  ASSERT_TRUE(commit_booklet(*db_, batch_, booklet(4), std::nullopt).ok());
  // Puts the row in the state of a failed upload, so the test can see that a second commit clears
  // the remote id, the attempts and the error.
  test::probe(db_path(),
              "UPDATE booklets SET status = 'failed', remote_sheet_id = 'r', sync_attempts = 3, "
              "last_sync_error = 'boom'");
  FinishedBooklet again = booklet(4);
  again.created_at = "2026-12-13T11:00:00+00:00";
  again.identifier = "ROLL-17B";
  auto committed = commit_booklet(*db_, batch_, again, "why");
  ASSERT_TRUE(committed.ok());
  // The second booklet brings the page ids 1 to 4 again, and those rows already exist. The commit
  // as a whole still succeeds.
  EXPECT_EQ(committed->page_rows_missing, 4u) << "the repeated page rows are counted, not hidden";
  EXPECT_TRUE(committed->page_rows_failed);
  // The identifier and status are the new ones, but `created_at` keeps the 10:05 of the first
  // commit, not the 11:00 passed in.
  EXPECT_THAT(rows("SELECT identifier, status, remote_sheet_id, sync_attempts, last_sync_error, "
                   "created_at FROM booklets"),
              ElementsAre("ROLL-17B|quarantine|NULL|0|NULL|2026-12-13T10:05:00+00:00"));
  EXPECT_THAT(rows("SELECT count(*) FROM pages"), ElementsAre("4"));
}

TEST_F(CommitTest, OutputFailuresWriteNoRow) {
  // Each `arrange` gets a copy of the batch and the fixture's folder. Changes to the copy end with
  // the case, but changes on disk stay for the cases after it.
  const struct {
    const char* name;
    std::function<void(Batch&, const fs::path&)> arrange;
    const char* message;
  } cases[] = {
      {"encrypted without a key id", [](Batch& b, const fs::path&) { b.output_format = "qvenc"; },
       "encrypted batch is missing encryption_key_id"},
      {"encrypted with a removed profile",
       [](Batch& b, const fs::path&) {
         b.output_format = "qvenc";
         b.encryption_key_id = "gone-key";
       },
       "encryption profile 'gone-key' not found"},
      {"output folder is a regular file",
       [](Batch& b, const fs::path& dir) {
         b.output_dir = (dir / "occupied").string();
         std::ofstream(dir / "occupied") << "a file";
       },
       "failed to create output dir"},
      {"a page file is missing",
       [](Batch&, const fs::path& dir) { fs::remove(dir / "raw" / "page.jpg"); },
       "failed to open scan frame"},
  };
  for (const auto& c : cases) {
    test::TempDir scratch;
    Batch batch = batch_;
    c.arrange(batch, dir_.path());
    auto r = commit_booklet(*db_, batch, booklet(2), std::nullopt);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_THAT(r.error().full_text(), HasSubstr(c.message)) << c.name;
    // Counted over the whole table, which works because no earlier case may have left a row
    // either.
    EXPECT_THAT(rows("SELECT count(*) FROM booklets"), ElementsAre("0")) << c.name;
    EXPECT_THAT(rows("SELECT count(*) FROM pages"), ElementsAre("0")) << c.name;
  }
}

// A later attempt must find the name free again, or it would write a second file.
TEST_F(CommitTest, ABookletRowThatCannotBeWrittenTakesItsFileAway) {
  // Only the id differs, so the output goes to the same folder and file name as for the known
  // batch, and the path checked below is the right one.
  Batch unknown = batch_;
  unknown.id = "no-such-batch";  // the booklet row's batch must exist
  auto r = commit_booklet(*db_, unknown, booklet(2), std::nullopt);
  ASSERT_FALSE(r.ok());
  // The message shows that the commit got as far as the database instead of failing on the output,
  // which is what makes the missing file meaningful.
  EXPECT_THAT(r.error().full_text(), HasSubstr("FOREIGN KEY"));
  EXPECT_FALSE(fs::exists(dir_ / "out" / "Physics_ Set A_B" / "ROLL-17.pdf"));
  EXPECT_THAT(rows("SELECT count(*) FROM booklets"), ElementsAre("0"));
}

TEST_F(CommitTest, LogsThatCannotBeWrittenAreReportedAndTheBookletIsSaved) {
  // A folder under the log's name can't be opened as a file, so writing the log fails while the
  // booklet's own file can still be created beside it.
  fs::create_directories(dir_ / "out" / "Physics_ Set A_B" / "scan-log.csv");
  auto committed = commit_booklet(*db_, batch_, booklet(2), std::nullopt);
  ASSERT_TRUE(committed.ok());
  ASSERT_TRUE(committed->logs_failed);
  EXPECT_THAT(rows("SELECT identifier FROM booklets"), ElementsAre("ROLL-17"));
}

TEST_F(CommitTest, EncryptedBatchWritesAQvencFile) {
  nlohmann::json profile = {{"keyId", "org-key"},
                            {"publicKeyPem", test::OpensslKeys::get().pem("rsa2048.spki")}};
  // Importing only turns the JSON into a record. It has to be stored as well, or the commit would
  // end with the `not found` error seen among the output failures.
  auto record = import_encryption_profile(profile.dump());
  ASSERT_TRUE(record.ok()) << record.error().message;
  ASSERT_TRUE(db::upsert_encryption_key(*db_, *record).ok());

  // Set after the batch row was inserted, so the commit takes the format and key id from the batch
  // it is passed.
  batch_.output_format = "qvenc";
  batch_.encryption_key_id = "org-key";
  ASSERT_TRUE(commit_booklet(*db_, batch_, booklet(2), std::nullopt).ok());
  const auto row = rows("SELECT output_format, encryption_key_id, pdf_path FROM booklets");
  ASSERT_EQ(row.size(), 1u);
  // Only the two ends are compared, because the path between them contains the temporary folder.
  EXPECT_THAT(row[0], ::testing::StartsWith("qvenc|org-key|"));
  EXPECT_THAT(row[0], ::testing::EndsWith("/ROLL-17.qvenc"));
}

}  // namespace
}  // namespace qv
