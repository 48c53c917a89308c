#include "station/batch_control.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "barcode/page_analysis.h"
#include "capture/folder_watcher.h"
#include "core/digest.h"
#include "core/ids.h"
#include "core/read_file.h"
#include "core/recorded_state.h"
#include "core/text.h"
#include "db/recovery_store.h"
#include "roster/candidate_list.h"
#include "station/booklet_commits.h"
#include "station/candidates.h"

namespace qv {

namespace {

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

// Starts watching `batch`'s folder and makes it the running batch with `splitter`, replacing
// (and no longer watching) the previous one; gives up the open booklets recorded for other
// batches, records the splitter's state when it continues a recorded one (`resumed`) and
// starts the page handler.
Result<void> run_batch(const AppState& app, Batch batch, Splitter splitter,
                       const PageHandlerStarter& start_page_handler, const SnapshotSink& emit,
                       const NoticeSink& notice, std::optional<Page> preview = std::nullopt,
                       bool resumed = false) {
  auto candidates = stored_candidates(*app.db, batch.id);
  if (!candidates) return candidates.error();
  auto queue = std::make_shared<PageQueue>(PageQueue::kDefaultCapacity);
  auto watcher = FolderWatcher::start(batch.watch_dir, queue,
                                      watcher_hooks(app, batch.watch_dir, emit, notice));
  if (!watcher) return watcher.error();

  std::unique_ptr<FolderWatcher> previous;
  std::optional<db::OpenState> record;
  const std::string batch_id = batch.id;
  std::string replaced_id;
  std::uint64_t switched_at = 0;  // the record version of the switch
  {
    auto state = app.runtime->lock();
    if (state->active_batch) replaced_id = state->active_batch->id;
    switched_at = ++state->record_version;
    previous = std::move(state->watcher);
    if (previous) previous->stop();
    state->active_batch = std::move(batch);
    state->splitter = std::move(splitter);
    state->watcher = std::move(watcher).value();
    state->latest_preview_page = std::move(preview);
    state->candidates = std::move(candidates->list);
    state->roll_call = candidates->counts;
    if (resumed) record = capture_open_state(*state);
  }
  previous.reset();  // never blocks: a thread still finishing its file ends on its own
  // The open booklets recorded for other batches are given up with the switch; a record of
  // the replaced batch still on its way is older and cannot bring its booklet back.
  if (auto discarded = db::discard_open_states(*app.db, batch_id, replaced_id, switched_at,
                                               now_rfc3339());
      !discarded) {
    spdlog::error("the recorded open booklets could not be given up: {}",
                  discarded.error().full_text());
  }
  if (record) {
    if (auto saved = db::record_open_state(*app.db, &*record, {}); !saved) {
      spdlog::error("the resumed open booklet could not be recorded: {}",
                    saved.error().full_text());
    }
  }

  if (start_page_handler) start_page_handler(std::move(queue));
  return {};
}

// True when the page's file is still there with the content it had when it was taken (any
// content when no digest was recorded).
bool still_the_page(const Page& page) {
  auto bytes = read_whole_file(page.source_path);
  return bytes && (page.content_sha256.empty() || sha256_hex(*bytes) == page.content_sha256);
}

// What restore_recorded_pages left out, by file name.
struct LeftOut {
  std::vector<std::string> missing;    // the file is gone, changed or unreadable
  std::vector<std::string> uncovered;  // waited behind a held cover that is missing
};

// Brings the recorded pages back for the screen: re-makes each preview from its file and
// leaves out the pages whose file is gone, changed or unreadable (the open booklet's others
// are numbered again from 1; a held cover goes with its alert, and the pages waiting behind
// it with them).
LeftOut restore_recorded_pages(SplitterState& recorded) {
  LeftOut left_out;
  auto name_of = [](const Page& page) {
    return std::filesystem::path(page.source_path).filename().string();
  };
  auto bring_back = [&](Page& page) {
    Result<std::string> preview = Error("the page file has changed");
    if (still_the_page(page)) preview = page_preview_data_url(page.source_path);
    if (preview) {
      page.preview_data_url = std::move(*preview);
      return true;
    }
    left_out.missing.push_back(name_of(page));
    return false;
  };
  if (recorded.open_booklet) {
    std::vector<Page> kept;
    for (Page& page : recorded.open_booklet->pages) {
      if (bring_back(page)) kept.push_back(std::move(page));
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
      kept[i].page_index = static_cast<std::uint32_t>(i + 1);
    }
    recorded.open_booklet->pages = std::move(kept);
    if (recorded.open_booklet->pages.empty()) recorded.open_booklet.reset();
  }
  if (recorded.held_page && !bring_back(*recorded.held_page)) {
    recorded.held_page.reset();
    recorded.drift_alert.reset();
  }
  std::vector<Page> waiting;
  for (Page& page : recorded.waiting_pages) {
    if (!recorded.held_page) {
      left_out.uncovered.push_back(name_of(page));
    } else if (bring_back(page)) {
      waiting.push_back(std::move(page));
    }
  }
  recorded.waiting_pages = std::move(waiting);
  return left_out;
}

// The page files in the watch folder saved since `batch` started that are in none of its
// booklets (written, waiting to be written, or the recorded open one): pages the station had
// not taken yet when it stopped or saved while it was stopped, as well as pages undone or
// refused. The watcher takes new files only, so these are told to the operator, who knows
// which belong. Names, oldest first.
std::vector<std::string> pages_not_taken(db::Database& db, const Batch& batch,
                                         const SplitterState& recorded) {
  namespace fs = std::filesystem;
  std::set<std::string> known;
  if (recorded.open_booklet) {
    for (const Page& page : recorded.open_booklet->pages) known.insert(page.source_path);
  }
  if (recorded.held_page) known.insert(recorded.held_page->source_path);
  for (const Page& page : recorded.waiting_pages) known.insert(page.source_path);
  if (auto committed = db::list_batch_page_sources(db, batch.id)) {
    known.insert(committed->begin(), committed->end());
  }
  if (auto journal = db::list_journal(db)) {
    for (const db::JournalEntry& entry : *journal) {
      if (entry.batch_id != batch.id) continue;
      if (auto closed = closed_booklet_from_text(entry.booklet)) {
        for (const Page& page : closed->booklet.pages) known.insert(page.source_path);
      }
    }
  }
  const std::int64_t started = rfc3339_seconds(batch.created_at).value_or(0);
  std::vector<std::pair<fs::file_time_type, std::string>> found;
  std::error_code ec;
  for (fs::directory_iterator it(batch.watch_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    std::error_code file_ec;
    if (!it->is_regular_file(file_ec) || !is_page_image(path) || known.count(path.string())) {
      continue;
    }
    const fs::file_time_type written = fs::last_write_time(path, file_ec);
    if (file_ec) continue;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::file_clock::to_sys(written).time_since_epoch());
    if (seconds.count() >= started) found.emplace_back(written, path.filename().string());
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (auto& [written, name] : found) names.push_back(std::move(name));
  return names;
}

// "a, b and 3 more": at most `shown` names of the list.
std::string name_list(const std::vector<std::string>& names, std::size_t shown = 10) {
  std::string text;
  for (std::size_t i = 0; i < names.size() && i < shown; ++i) {
    text += (i == 0 ? "" : ", ") + names[i];
  }
  if (names.size() > shown) text += " and " + std::to_string(names.size() - shown) + " more";
  return text;
}

}  // namespace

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
  if (batch.output_format == "qvenc") {
    std::string key_id = trim_white_space(args.encryption_key_id.value_or(""));
    if (key_id.empty()) return Error(kMissingEncryptionProfile);
    auto profile = get_encryption_key(db, key_id);
    if (!profile) return profile.error();
    if (!*profile) {
      return Error("Selected encryption profile '" + key_id +
                   "' was not found in local storage.");
    }
    batch.encryption_key_id = std::move(key_id);
  }

  batch.id = new_id();
  batch.sequence_next = at_least_one(args.sequence_next.value_or(1));
  const bool counted = batch.scan_mode == "with_count";
  batch.main_pages = counted ? at_least_one(args.main_pages) : 0;
  batch.supplementary_pages = counted ? at_least_one(args.supplementary_pages) : 0;
  batch.jpeg_dpi = std::clamp<std::uint32_t>(args.jpeg_dpi, 120, 300);
  batch.jpeg_quality = std::clamp<std::uint8_t>(args.jpeg_quality, 55, 92);
  batch.status = "active";
  batch.created_at = now_rfc3339();
  return batch;
}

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
  std::optional<std::vector<Candidate>> candidates;
  if (args.candidate_list_path && !args.candidate_list_path->empty()) {
    auto list = roster::read_candidate_list_file(*args.candidate_list_path);
    if (!list) return list.error();
    candidates = std::move(*list);
  }
  if (auto inserted = insert_batch(*app.db, *batch); !inserted) return inserted.error();
  if (candidates) {
    auto stored = store_candidate_list(*app.db, *batch, *args.candidate_list_path, *candidates);
    if (!stored) return stored.error();
  }

  Splitter splitter(batch->scan_mode, batch->naming_mode, batch->sequence_prefix,
                    batch->sequence_next, batch->main_pages, batch->supplementary_pages);
  auto started = run_batch(app, std::move(*batch), std::move(splitter), start_page_handler, emit,
                           notice);
  if (!started) return started.error();
  return build_snapshot(*app.runtime);
}

Result<RuntimeSnapshot> resume_batch_watch(const AppState& app, const std::string& batch_id,
                                           const PageHandlerStarter& start_page_handler,
                                           const SnapshotSink& emit, const NoticeSink& notice) {
  auto batch = db::get_batch(*app.db, batch_id);
  if (!batch) return batch.error();
  if (!*batch) return Error("batch " + batch_id + " not found");
  auto record = db::get_open_state(*app.db, batch_id);
  if (!record) return record.error();
  if (!*record || (*record)->pages_waiting == 0) {
    return Error("batch " + (*batch)->name + " has no open booklet to resume");
  }
  {
    auto state = app.runtime->lock();
    if (state->active_batch && state->active_batch->id == batch_id && state->watcher &&
        state->watcher->running()) {
      return Error("batch " + (*batch)->name + " is being watched already");
    }
  }
  auto recorded = splitter_state_from_text((*record)->state);
  if (!recorded) return recorded.error();
  if (auto usable = check_output_folder((*batch)->output_dir); !usable) return usable.error();

  const std::string name = (*batch)->name;
  std::vector<std::string> not_taken = pages_not_taken(*app.db, **batch, *recorded);
  LeftOut left_out = restore_recorded_pages(*recorded);
  const std::vector<std::string>& missing = left_out.missing;
  // Pages that waited behind a cover that could not be brought back are added again by hand,
  // after the cover is shot again: they are told with the pages not taken.
  not_taken.insert(not_taken.end(), left_out.uncovered.begin(), left_out.uncovered.end());
  std::optional<Page> preview;
  if (recorded->open_booklet) preview = recorded->open_booklet->pages.back();
  auto started = run_batch(app, std::move(**batch), Splitter(std::move(*recorded)),
                           start_page_handler, emit, notice, std::move(preview), true);
  if (!started) return started.error();
  if (!missing.empty() && notice) {
    notice(make_notice("warning", "page_missing",
                       std::to_string(missing.size()) +
                           (missing.size() == 1 ? " page" : " pages") +
                           " of the open booklet could not be brought back, because the page "
                           "file is gone or has changed: " +
                           name_list(missing) + ". Shoot " +
                           (missing.size() == 1 ? "it" : "them") +
                           " again; a page shot again joins the end of the booklet.",
                       missing.size() == 1 ? OptText(missing.front()) : std::nullopt));
  }
  if (!not_taken.empty() && notice) {
    notice(make_notice(
        "warning", "pages_not_taken",
        std::to_string(not_taken.size()) +
            (not_taken.size() == 1 ? " page file" : " page files") + " in the watch folder " +
            (not_taken.size() == 1 ? "was" : "were") + " saved since batch " + name +
            " started but " + (not_taken.size() == 1 ? "is" : "are") +
            " in none of its booklets: " + name_list(not_taken) +
            ". A page the station had not taken yet when it stopped can be added to the open "
            "booklet by moving its file out of the watch folder and back in, in page order, or "
            "by shooting it again.",
        not_taken.size() == 1 ? OptText(not_taken.front()) : std::nullopt));
  }
  return build_snapshot(*app.runtime);
}

RuntimeSnapshot stop_batch_watch(const AppState& app, const SnapshotSink& emit) {
  std::unique_ptr<FolderWatcher> watcher;
  {
    auto state = app.runtime->lock();
    watcher = std::move(state->watcher);
    if (watcher) watcher->stop();
  }
  watcher.reset();
  return publish_snapshot(app, emit);
}

}  // namespace qv
