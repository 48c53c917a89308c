#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "core/records.h"
#include "core/result.h"
#include "support/files.h"
#include "sync/sync_run.h"

namespace qv::test {

// The fault runs of a sync: the client's total limit, how long a slow reply is held (well past
// the limit; cut short when the stand-in stops), and the body of a faulty reply.
inline constexpr auto kFaultLimit = std::chrono::milliseconds(1500);
inline constexpr auto kFaultSlow = std::chrono::seconds(4);
inline constexpr const char* kFaultBody = "fault body";

// "2026-12-13T09:MM:SS+00:00": times of stored booklet rows before any sync run, sorting by n.
inline std::string time_at(int n) {
  char text[64];
  std::snprintf(text, sizeof text, "2026-12-13T09:%02d:%02d+00:00", n / 60, n % 60);
  return text;
}

// A distinct 64-character digest for booklet n.
inline std::string hash_of(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d", n);
  return std::string(60, 'e') + text;
}

// Booklet n of batch-1, a 4-page roll-number booklet ROLL-n with `status`, digest hash_of(n)
// and times time_at(n); its file ROLL-n.pdf is written into `dir` with `bytes`.
inline Booklet stored_booklet(const std::filesystem::path& dir, int n, const std::string& status,
                              const std::string& bytes) {
  Booklet k;
  k.id = "bk-" + std::to_string(n);
  k.batch_id = "batch-1";
  k.identifier = "ROLL-" + std::to_string(n);
  k.id_type = "roll";
  k.roll_number = k.identifier;
  k.main_pages = 4;
  k.actual_pages = 4;
  k.status = status;
  k.pdf_path = (dir / (k.identifier + ".pdf")).string();
  write_bytes(*k.pdf_path, bytes);
  k.sha256 = hash_of(n);
  k.created_at = time_at(n);
  k.updated_at = time_at(n);
  return k;
}

// The bytes of booklet n's file as the sync tests store it: a PDF head and 2 000 bytes more.
std::string file_bytes(int n);

// A station database in `dir`, as open_app_state leaves it, holding batch-1 ("Morning",
// paper-9, created at time_at(0)). Throws std::runtime_error when it cannot be made.
std::shared_ptr<db::Database> open_sync_station(const std::filesystem::path& dir);

// Booklet n of batch-1 (stored_booklet with file_bytes(n)) written to `db`; throws when the
// row cannot be written.
void add_booklet(db::Database& db, const std::filesystem::path& dir, int n,
                 const std::string& status);

// The summary a sync run reports, as JSON text; and the check that a run reported it.
std::string summary(int attempted, int synced, int skipped, int failed);
void expect_summary(const Result<sync::SyncSummary>& summary, const std::string& expected);

}  // namespace qv::test
