/*
 * Turns a start request into a running folder watch, and ends one. A start settles the batch's
 * values, proves the output folder writable, stores the batch and starts a new watcher, and only
 * then swaps batch, splitter and watcher into the shared runtime state under its lock. A step that
 * fails returns before the swap, so the batch and watcher already in place carry on. The watcher's
 * thread feeds a queue that is handed to the page handler last, and reports trouble through hooks
 * that send notices.
 */
#include "capture/batch_control.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "capture/folder_watcher.h"
#include "core/ids.h"
#include "core/text.h"

namespace qv {

namespace {

// The match is exact, case included. An absent or unknown value quietly becomes `otherwise`
// instead of an error, so the caller cannot tell that its choice was not recognised.
std::string one_of(const std::optional<std::string>& value,
                   std::initializer_list<const char*> kept, const char* otherwise) {
  if (value) {
    for (const char* k : kept) {
      if (*value == k) return *value;
    }
  }
  return otherwise;
}

std::uint32_t at_least_one(std::uint32_t n) { return n == 0 ? 1 : n; }

// The watcher calls these hooks on its own thread, after the function that made them has returned,
// so they capture copies and no references. Without a notice sink both stay empty, which the
// watcher checks for before calling; a vanished folder then publishes no snapshot from here
// either.
WatcherHooks watcher_hooks(const AppState& app, const std::string& watch_dir,
                           const SnapshotSink& emit, const NoticeSink& notice) {
  WatcherHooks hooks;
  if (!notice) return hooks;
  hooks.file_given_up = [notice](const std::filesystem::path& file, Readiness why) {
    const std::string what =
        why == Readiness::kNotReady
            ? " was not complete after " + std::to_string(kReadinessLimit.count() / 1000) +
                  " seconds (still being written, too small, or a JPEG without its end)"
            : " could not be opened or read";
    notice(make_notice("error", "page_not_ready",
                       "Page file " + file.filename().string() + what +
                           ", so it was not taken and the page count is unchanged. Shoot the "
                           "page again.",
                       file.string()));
  };
  // The snapshot that no longer says watching goes first, then the notice that says why.
  hooks.folder_gone = [app, watch_dir, emit, notice] {
    publish_snapshot(app, emit);
    notice(make_notice("error", "watch_folder_gone",
                       "The watch folder " + watch_dir +
                           " was removed, moved or unmounted, so watching has stopped and new "
                           "pages are not taken. Restore the folder and start the batch again.",
                       std::nullopt));
  };
  return hooks;
}

}  // namespace

// Writes nothing to the database; start_batch_watch inserts the result. The only failures concern
// the encryption profile, while other odd values are replaced or clamped.
Result<Batch> batch_from_args(db::Database& db, const StartBatchArgs& args) {
  Batch batch;
  batch.name = args.name;
  batch.watch_dir = args.watch_dir;
  batch.output_dir = args.output_dir;
  batch.question_paper_id = args.question_paper_id;
  batch.scanning_center_id = args.scanning_center_id;
  batch.scan_mode = one_of(args.scan_mode, {"without_count"}, "with_count");
  batch.naming_mode =
      one_of(args.naming_mode, {"auto_sequence", "manual_roll", "roll_number"}, "auto_barcode");
  batch.sequence_prefix = trim_white_space(args.sequence_prefix.value_or(""));
  if (batch.sequence_prefix.empty()) batch.sequence_prefix = "BOOKLET-";

  batch.output_format = one_of(args.output_format, {"qvenc"}, "pdf");
  // The key id matters for this format alone: with "pdf" a given id is neither looked up nor
  // stored in the batch.
  if (batch.output_format == "qvenc") {
    std::string key_id = trim_white_space(args.encryption_key_id.value_or(""));
    if (key_id.empty()) return Error(kMissingEncryptionProfile);
    auto profile = get_encryption_key(db, key_id);
    if (!profile) return profile.error();
    // Two levels of result: the test above catches a lookup that failed, this one a lookup that
    // worked but found no such profile.
    if (!*profile) {
      return Error("Selected encryption profile '" + key_id +
                   "' was not found in local storage.");
    }
    batch.encryption_key_id = std::move(key_id);
  }

  batch.id = new_id();
  batch.sequence_next = at_least_one(args.sequence_next.value_or(1));
  // Without counting, both page counts are 0 whatever the request says; with counting, a requested
  // 0 becomes 1.
  const bool counted = batch.scan_mode == "with_count";
  batch.main_pages = counted ? at_least_one(args.main_pages) : 0;
  batch.supplementary_pages = counted ? at_least_one(args.supplementary_pages) : 0;
  // Out-of-range values are pulled to the nearest limit, not refused: 72 dpi becomes 120 and 600
  // becomes 300.
  batch.jpeg_dpi = std::clamp<std::uint32_t>(args.jpeg_dpi, 120, 300);
  batch.jpeg_quality = std::clamp<std::uint8_t>(args.jpeg_quality, 55, 92);
  batch.status = "active";
  batch.created_at = now_rfc3339();
  return batch;
}

// Creates the folder, parents included, when it is missing, and leaves it there even if the start
// fails later.
Result<void> check_output_folder(const std::string& output_dir) {
  namespace fs = std::filesystem;
  const std::string named = "The output folder " + output_dir;
  std::error_code ec;
  const fs::file_status status = fs::status(output_dir, ec);
  if (fs::exists(status) && !fs::is_directory(status)) {
    return Error(named + " is a file, not a folder. Choose another output folder.");
  }
  if (!fs::exists(status)) {
    ec.clear();
    fs::create_directories(output_dir, ec);
    if (ec) return Error(named + " cannot be created: " + ec.message() + ".");
  }
  // Permission bits do not tell about read-only mounts or full quotas: write a file.
  std::string probe = (fs::path(output_dir) / ".quorvane-write-check-XXXXXX").string();
  // mkstemp picks an unused name, so no existing file is touched, and writes it into probe in
  // place; the unlink below relies on that to remove the right file.
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) {
    return Error(named + " is not writable: " + std::system_category().message(errno) + ".");
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

Result<RuntimeSnapshot> start_batch_watch(const AppState& app, const StartBatchArgs& args,
                                          const PageHandlerStarter& start_page_handler,
                                          const SnapshotSink& emit, const NoticeSink& notice) {
  auto batch = batch_from_args(*app.db, args);
  if (!batch) return batch.error();
  if (auto usable = check_output_folder(batch->output_dir); !usable) return usable.error();
  if (auto inserted = insert_batch(*app.db, *batch); !inserted) return inserted.error();

  // Shared by the watcher's thread and the page handler. The watcher may queue pages before the
  // handler starts; they wait here, and a full queue makes the watcher wait.
  auto queue = std::make_shared<PageQueue>(PageQueue::kDefaultCapacity);
  auto watcher = FolderWatcher::start(batch->watch_dir, queue,
                                      watcher_hooks(app, batch->watch_dir, emit, notice));
  if (!watcher) return watcher.error();

  // Built while batch still holds its values; they are moved into the state below.
  Splitter splitter(batch->scan_mode, batch->naming_mode, batch->sequence_prefix,
                    batch->sequence_next, batch->main_pages, batch->supplementary_pages);
  std::unique_ptr<FolderWatcher> previous;
  {
    // One lock covers the whole exchange, so no other holder of it sees the new batch with the old
    // splitter or watcher.
    auto state = app.runtime->lock();
    previous = std::move(state->watcher);
    // Only clears a flag and wakes the thread, so it does not hold up the lock. Files the old
    // watcher was already waiting for are still finished, into its own queue.
    if (previous) previous->stop();
    state->active_batch = std::move(batch).value();
    state->splitter = std::move(splitter);
    state->watcher = std::move(watcher).value();
    state->latest_preview_page.reset();
  }
  previous.reset();  // never blocks: a thread still finishing its file ends on its own

  if (start_page_handler) start_page_handler(std::move(queue));
  // The new state goes back to the caller and is not emitted here; `emit` serves only the hook for
  // a vanished folder.
  return build_snapshot(*app.runtime);
}

// Also works when nothing is being watched: the snapshot is published all the same. The active
// batch and its splitter stay in the state; only the watcher is taken out.
RuntimeSnapshot stop_batch_watch(const AppState& app, const SnapshotSink& emit) {
  std::unique_ptr<FolderWatcher> watcher;
  {
    auto state = app.runtime->lock();
    watcher = std::move(state->watcher);
    if (watcher) watcher->stop();
  }
  // Destroyed after the lock is released. A thread that has ended is joined; one still finishing
  // its files is detached and keeps its own share of the watcher's state.
  watcher.reset();
  return publish_snapshot(app, emit);
}

}  // namespace qv
