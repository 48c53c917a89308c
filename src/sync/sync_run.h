// One sync run on the operator's demand: up to 25 waiting booklets ("ready" or "failed", with
// a file and a digest), the longest untouched first, uploaded one after another, each
// booklet's row rewritten with its outcome. No background or timed sync exists.
#pragma once

#include <cstdint>

#include "core/result.h"
#include "db/store.h"
#include "sync/http_client.h"

namespace qv::sync {

struct SyncSummary {
  std::uint32_t attempted = 0;
  std::uint32_t synced = 0;
  std::uint32_t skipped = 0;
  std::uint32_t failed = 0;
};

inline constexpr std::uint32_t kSyncBatchLimit = 25;
inline constexpr const char* kSyncInProgress = "A sync run is already in progress";

// One run at a time in the process: a call while another runs fails at once with
// kSyncInProgress. Fails before touching any booklet with the Secret Service's absence
// (kNoSecretService), "Station is not paired with an Quorvane Org API Key.", "Quorvane API URL is not configured.", "failed to build HTTP client", the credential
// store's message or the database's. A booklet's failed upload is recorded on its row and
// counted, never ends the run.
Result<SyncSummary> trigger_sync_now(db::Database& db, const HttpLimits& limits = {});

// {"attempted":…,"synced":…,"skipped":…,"failed":…} in that order.
std::string sync_summary_json(const SyncSummary& summary);

}  // namespace qv::sync
