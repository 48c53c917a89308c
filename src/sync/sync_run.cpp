#include "sync/sync_run.h"

#include <spdlog/spdlog.h>

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "core/ids.h"
#include "sync/credential_store.h"
#include "sync/upload.h"

namespace qv::sync {
namespace {

// The booklet's row after one upload attempt. A success clears the last error and leaves
// the attempt count alone; a failure counts the attempt and keeps its message.
Booklet after_attempt(Booklet booklet, const Result<UploadOutcome>& outcome) {
  if (outcome) {
    booklet.status = "synced";
    booklet.remote_sheet_id = outcome->sheet_id;
    booklet.last_sync_error.reset();
  } else {
    booklet.status = "failed";
    booklet.sync_attempts += 1;
    booklet.last_sync_error = outcome.error().message;
  }
  booklet.updated_at = now_rfc3339();
  return booklet;
}

}  // namespace

Result<SyncSummary> trigger_sync_now(db::Database& db, const HttpLimits& limits) {
  // Two runs at once would pick the same waiting booklets and upload each twice.
  static std::mutex running;
  const std::unique_lock<std::mutex> only(running, std::try_to_lock);
  if (!only.owns_lock()) return Error(kSyncInProgress);
  if (const KeyStoreState store = key_store_state(); !store.available) return Error(store.reason);
  auto key = read_api_key();
  if (!key) return key.error();
  if (!*key) return Error("Station is not paired with an Quorvane Org API Key.");
  const std::string& api_key = **key;

  auto base_url = db::get_setting(db, "api_base_url");
  if (!base_url) return base_url.error();
  if (!*base_url || (*base_url)->empty()) return Error("Quorvane API URL is not configured.");

  auto client = HttpClient::create(limits);
  if (!client) return client.error();

  auto candidates = db::list_sync_candidates(db, kSyncBatchLimit);
  if (!candidates) return candidates.error();

  SyncSummary summary;
  summary.attempted = static_cast<std::uint32_t>(candidates->size());
  for (const db::SyncCandidate& candidate : *candidates) {
    const auto outcome = upload_booklet(candidate, **base_url, api_key, *client);
    if (!outcome) {
      ++summary.failed;
      spdlog::warn("upload of booklet {} failed: {}", candidate.booklet.id,
                   outcome.error().full_text());
    } else if (outcome->kind == UploadOutcome::Kind::kSkipped) {
      ++summary.skipped;
    } else {
      ++summary.synced;
    }
    // The outcome stays counted even when its row cannot be written; the booklet is then
    // simply offered again by the next run.
    if (auto written = db::upsert_booklet(db, after_attempt(candidate.booklet, outcome));
        !written) {
      spdlog::warn("recording the sync outcome of booklet {} failed: {}", candidate.booklet.id,
                    written.error().full_text());
    }
  }
  return summary;
}

std::string sync_summary_json(const SyncSummary& summary) {
  nlohmann::ordered_json json;
  json["attempted"] = summary.attempted;
  json["synced"] = summary.synced;
  json["skipped"] = summary.skipped;
  json["failed"] = summary.failed;
  return json.dump();
}

}  // namespace qv::sync
