// Starting and stopping a batch: the operator's rules checked and normalised, the batch row
// written, the watch folder watched, a fresh Splitter installed and the page handler started.
//
// Both commands run on the command thread. start_batch_watch takes the `db` lock only inside
// its store calls and the `runtime` lock once, for the swap of the running batch; the folder
// creation, the notification and the thread start happen with no lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/page_queue.h"
#include "core/records.h"
#include "core/result.h"
#include "db/store.h"
#include "station/app_state.h"

namespace qv {

// The operator's rules for one batch, as sent with start_batch_watch. Optional members that
// were absent (or null) are nullopt until normalised.
struct StartBatchArgs {
  std::string name;
  std::string watch_dir;
  std::string output_dir;
  std::string question_paper_id;
  std::string scanning_center_id;
  std::optional<std::string> scan_mode;
  std::optional<std::string> naming_mode;
  std::optional<std::string> sequence_prefix;
  std::optional<std::uint32_t> sequence_next;
  std::uint32_t main_pages = 0;
  std::uint32_t supplementary_pages = 0;
  std::uint32_t jpeg_dpi = 0;
  std::uint8_t jpeg_quality = 0;
  std::optional<std::string> output_format;
  std::optional<std::string> encryption_key_id;
  // A CSV file of the candidates expected in the hall (candidates.h); none: no list.
  std::optional<std::string> candidate_list_path;
};

inline constexpr const char* kMissingEncryptionProfile =
    "Please select an imported Encryption Profile before starting an encrypted (.qvenc) batch.";

// The batch record the rules give: modes, prefix, counts, JPEG settings and output format
// normalised, with a fresh id, status "active" and the creation time. Encrypted output needs
// a stored profile: kMissingEncryptionProfile when no key id is given, "Selected encryption
// profile '{}' was not found in local storage." when none is stored under it, or the store's
// error.
Result<Batch> batch_from_args(db::Database& db, const StartBatchArgs& args);

// Starts the page handler that will own the consuming end of a new batch's queue.
using PageHandlerStarter = std::function<void(std::shared_ptr<PageQueue>)>;

// Refuses an output folder that is not a folder, cannot be made or cannot be written in, with
// a message naming it; makes it when it is missing.
Result<void> check_output_folder(const std::string& output_dir);

// Checks the output folder and reads the candidate list when one is given (refusing the start
// with the reader's error), records the batch and its list, starts watching its folder and
// makes it the running batch, replacing (and no longer watching) the previous one, whose open booklet is
// discarded, together with any open booklet recorded for resuming. On failure the running state is untouched; a batch row already written stays.
// Returns the new snapshot without sending it. While the batch is watched, a page file the
// watcher gives up ("page_not_ready") and the watch folder going away ("watch_folder_gone",
// followed by a snapshot that no longer says watching) are told through `notice` and `emit`.
Result<RuntimeSnapshot> start_batch_watch(const AppState& app, const StartBatchArgs& args,
                                          const PageHandlerStarter& start_page_handler,
                                          const SnapshotSink& emit = {},
                                          const NoticeSink& notice = {});

// Watches the folder of a stored batch again, with its rules, and brings back the open booklet
// recorded for it (a restart loses nothing): its pages are taken back with previews made again
// from their files; pages whose file is gone or changed are left out and told in one
// "page_missing" notice. The batch replaces the running one as a start does. Fails with
// "batch {id} not found", "batch {name} has no open booklet to resume", "batch {name} is being
// watched already", or the errors of the output folder check and the watcher.
Result<RuntimeSnapshot> resume_batch_watch(const AppState& app, const std::string& batch_id,
                                           const PageHandlerStarter& start_page_handler,
                                           const SnapshotSink& emit = {},
                                           const NoticeSink& notice = {});

// Stops watching; the batch, its Splitter and the open booklet stay. Sends and returns the
// snapshot. Never fails.
RuntimeSnapshot stop_batch_watch(const AppState& app, const SnapshotSink& emit);

}  // namespace qv
