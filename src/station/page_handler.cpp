#include "station/page_handler.h"

#include <pthread.h>

#include <future>
#include <string>
#include <unordered_set>
#include <utility>

#include "barcode/page_analysis.h"
#include "core/digest.h"
#include "core/read_file.h"
#include "splitter/booklet_commands.h"

namespace qv {

namespace {

// Roll numbers are read on every page that could open a booklet, and on every page in
// "roll_number" naming, where the drift test compares them.
bool wants_roll_number(const AppState& app) {
  auto state = app.runtime->lock();
  if (!state->splitter) return true;
  const Splitter& splitter = *state->splitter;
  return !splitter.open_booklet() || splitter.naming_mode() == "roll_number";
}

std::string file_name(const std::filesystem::path& path) {
  return path.filename().string();
}

void tell(const PageHandlerParts& parts, Notice notice) {
  if (parts.notice) parts.notice(notice);
}

// The content digests of the pages a handler has taken: a batch takes each content once.
using TakenContent = std::unordered_set<std::string>;

// The digest of the file's content, and whether that content was taken before under another
// name (a copy of a page, or a page saved again). A file that cannot be read has no digest
// and is left to the analysis to report.
struct ContentSeen {
  std::string sha256;
  bool repeated = false;
};

ContentSeen look_at_content(const CapturedFile& file, TakenContent& taken) {
  auto bytes = read_whole_file(file.source_path);
  if (!bytes) return {};
  std::string digest = sha256_hex(*bytes);
  const bool repeated = !taken.insert(digest).second;
  return {std::move(digest), repeated};
}

void handle_page(const CapturedFile& file, const AppState& app, const PageHandlerParts& parts,
                 TakenContent& taken) {
  const ContentSeen content = look_at_content(file, taken);
  if (content.repeated) {
    tell(parts, make_notice("info", "page_repeated",
                            "Page file " + file_name(file.source_path) +
                                " has the same content as a page already taken in this batch, "
                                "so it was not taken again.",
                            file.source_path));
    return;
  }
  PageAnalysisRequest request{file.source_path, file.captured_at, wants_roll_number(app)};
  Result<AnalysedPage> analysed = Error("the station is shutting down");
  try {
    analysed =
        parts.analysis_pool
            .submit([request = std::move(request)] { return analyze_page_with_notes(request); })
            .get();
  } catch (const std::future_error&) {
    return;  // the pool has shut down: the station is stopping
  }
  if (!analysed) {
    tell(parts, make_notice("error", "page_unreadable",
                            "Page file " + file_name(file.source_path) +
                                " could not be read as an image (" + analysed.error().full_text() +
                                "). It was not added to the booklet and the page count is "
                                "unchanged. Shoot the page again.",
                            file.source_path));
    return;
  }
  if (analysed->ocr_timed_out) {
    tell(parts, make_notice("warning", "ocr_timeout",
                            "Reading the roll number on " + file_name(file.source_path) +
                                " took too long and was stopped. The page was added without a "
                                "roll number; type the roll number if the booklet needs one.",
                            file.source_path));
  }

  analysed->page.content_sha256 = content.sha256;
  std::optional<Batch> batch;
  std::optional<BookletToCommit> finished;
  std::optional<db::OpenState> record;
  {
    auto state = app.runtime->lock();
    batch = state->active_batch;
    if (state->splitter) {
      state->latest_preview_page = analysed->page;
      finished = finished_booklet(state->splitter->on_page(std::move(analysed->page)));
      record = capture_open_state(*state);
    }
  }

  // The page is recorded before the screen shows it.
  if (finished && batch) {
    std::vector<BookletToCommit> closed;
    closed.push_back(std::move(*finished));
    // A failure keeps the booklet waiting and tells the operator; intake goes on.
    (void)parts.commits.commit(*batch, std::move(closed), record);
  } else {
    parts.commits.record(record);
  }
  publish_snapshot(app, parts.emit);
}

}  // namespace

void run_page_handler(PageQueue& queue, const AppState& app, const PageHandlerParts& parts) {
  TakenContent taken;
  while (auto file = queue.pop()) handle_page(*file, app, parts, taken);
}

PageHandlers::PageHandlers(AppState app, PageHandlerParts parts)
    : app_(std::move(app)), parts_(std::move(parts)) {}

PageHandlers::~PageHandlers() { shutdown(); }

void PageHandlers::start(std::shared_ptr<PageQueue> queue) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      queue->close_consumer();
      return;
    }
    for (auto it = handlers_.begin(); it != handlers_.end();) {
      if (*it->ended) {
        ended.push_back(std::move(it->thread));
        it = handlers_.erase(it);
      } else {
        ++it;
      }
    }
    auto flag = std::make_shared<bool>(false);
    std::thread thread([this, queue, flag] {
      run_page_handler(*queue, app_, parts_);
      std::lock_guard done(mutex_);
      *flag = true;
    });
    pthread_setname_np(thread.native_handle(), "page_handler");
    handlers_.push_back(Handler{std::move(queue), std::move(flag), std::move(thread)});
  }
  for (auto& thread : ended) thread.join();
}

void PageHandlers::shutdown() {
  std::vector<Handler> handlers;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    handlers.swap(handlers_);
  }
  for (auto& handler : handlers) handler.queue->close_consumer();
  for (auto& handler : handlers) {
    if (handler.thread.joinable()) handler.thread.join();
  }
}

}  // namespace qv
