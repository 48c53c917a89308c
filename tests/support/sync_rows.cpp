/*
 * Prepares a station database with one batch and adds booklets whose rows and files match, then
 * compares a sync run's summary as JSON text. Expected and actual summaries go through the same
 * formatter, so a comparison depends only on the four counts.
 */
#include "support/sync_rows.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "db/store.h"
#include "main/startup.h"

namespace qv::test {

std::string file_bytes(int n) {
  // The number keeps the contents distinct: booklet 7 starts "%PDF-1.5 booklet 7", followed by
  // 2000 x's.
  return "%PDF-1.5 booklet " + std::to_string(n) + std::string(2000, 'x');
}

std::shared_ptr<db::Database> open_sync_station(const std::filesystem::path& dir) {
  auto app = open_app_state(dir);
  if (!app) throw std::runtime_error(app.error().full_text());
  Batch batch;
  batch.id = "batch-1";
  batch.name = "Morning";
  batch.question_paper_id = "paper-9";
  batch.created_at = time_at(0);
  if (!db::insert_batch(*app->db, batch)) throw std::runtime_error("cannot insert the batch");
  return app->db;
}

void add_booklet(db::Database& db, const std::filesystem::path& dir, int n,
                 const std::string& status) {
  const Booklet k = stored_booklet(dir, n, status, file_bytes(n));
  if (!db::upsert_booklet(db, k)) throw std::runtime_error("cannot write booklet " + k.id);
}

std::string summary(int attempted, int synced, int skipped, int failed) {
  return sync::sync_summary_json(
      {static_cast<std::uint32_t>(attempted), static_cast<std::uint32_t>(synced),
       static_cast<std::uint32_t>(skipped), static_cast<std::uint32_t>(failed)});
}

void expect_summary(const Result<sync::SyncSummary>& summary, const std::string& expected) {
  // ASSERT leaves this helper on a failed result, so the dereference below is reached only with a
  // value.
  ASSERT_TRUE(summary.ok()) << summary.error().full_text();
  EXPECT_EQ(sync::sync_summary_json(*summary), expected);
}

}  // namespace qv::test
