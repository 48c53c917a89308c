#include "station/page_handler.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>

#include "barcode/page_analysis.h"
#include "core/booklet_pages.h"
#include "core/digest.h"
#include "core/read_file.h"
#include "splitter/booklet_commands.h"

namespace qv {

namespace {

// Pages analysed side by side: enough to keep both cores busy while the oldest is assembled.
constexpr std::size_t kPagesInFlight = 3;

// Whether the page that follows the `ahead` pages already handed to the analysis needs its
// roll number read. Roll numbers are read on every page that could open a booklet, and on
// every page in "roll_number" naming, where the drift test compares them. Which page opens a
// booklet is known only once the pages before it are placed, so this is a guess from the page
// counts; assembly reads the roll number after all when the guess missed (needs_roll_number).
bool wants_roll_number(const AppState& app, std::size_t ahead) {
  auto state = app.runtime->lock();
  if (!state->splitter) return true;
  const Splitter& splitter = *state->splitter;
  if (splitter.naming_mode() == "roll_number") return true;
  const auto& open = splitter.open_booklet();
  if (splitter.scan_mode() == "without_count") return !open && ahead == 0;
  // Pages before this one in the open booklet and the booklets after it, which have the
  // batch's main pages (their supplementary count starts at 0).
  std::size_t before = ahead;
  if (open) {
    const std::size_t room = expected_pages(*open) - std::min<std::size_t>(
                                                         expected_pages(*open), open->pages.size());
    if (before < room) return false;
    before -= room;
  }
  return before % std::max<std::uint32_t>(1, splitter.main_pages()) == 0;
}

// True when the page, placed now, opens a booklet and so must carry its roll number.
bool needs_roll_number(const AppState& app) {
  auto state = app.runtime->lock();
  return !state->splitter || !state->splitter->open_booklet() ||
         state->splitter->naming_mode() == "roll_number";
}

std::string file_name(const std::filesystem::path& path) {
  return path.filename().string();
}

void tell(const PageHandlerParts& parts, Notice notice) {
  if (parts.notice) parts.notice(notice);
}

// What the analysis made of one file: its content digest (empty when the file cannot be
// read, which the analysis reports) and the page.
struct PageWork {
  std::string sha256;
  Result<AnalysedPage> analysed = Error("the station is shutting down");
};

PageWork analyse(const CapturedFile& file, bool read_roll) {
  PageWork work;
  const PageAnalysisRequest request{file.source_path, file.captured_at, read_roll};
  auto bytes = read_whole_file(file.source_path);
  if (!bytes) {
    work.analysed = analyze_page_with_notes(request);  // tells why the file cannot be read
    return work;
  }
  // The file is read once, for its digest and its decoding.
  work.sha256 = sha256_hex(*bytes);
  work.analysed = analyze_page_with_notes(request, std::move(*bytes));
  return work;
}

// A page handed to the analysis, waiting for its turn to be placed.
struct InFlight {
  CapturedFile file;
  bool read_roll = false;
  std::future<PageWork> work;
  // Held while the page is analysed: preparing pages waits.
  std::unique_ptr<PagePreparer::Busy> busy;
};

// The content digests of the pages a handler has taken: a batch takes each content once.
using TakenContent = std::unordered_set<std::string>;

class Pipeline {
 public:
  Pipeline(const AppState& app, const PageHandlerParts& parts) : app_(app), parts_(parts) {}

  // Hands `file` to the analysis; false when the pool has shut down.
  bool start(CapturedFile file) {
    InFlight page;
    page.read_roll = wants_roll_number(app_, flight_.size());
    page.busy = std::make_unique<PagePreparer::Busy>(parts_.commits.preparer());
    try {
      page.work = parts_.analysis_pool.submit(
          [file, read_roll = page.read_roll] { return analyse(file, read_roll); });
    } catch (const std::future_error&) {
      return false;
    }
    page.file = std::move(file);
    flight_.push_back(std::move(page));
    return true;
  }

  bool empty() const { return flight_.empty(); }
  std::size_t size() const { return flight_.size(); }

  // Waits for the oldest page and places it; false when the station is stopping.
  bool finish_oldest() {
    InFlight page = std::move(flight_.front());
    flight_.pop_front();
    PageWork work;
    try {
      work = page.work.get();
    } catch (const std::future_error&) {
      return false;  // the pool has shut down: the station is stopping
    }
    page.busy.reset();
    place(page, std::move(work));
    return true;
  }

 private:
  void place(const InFlight& page, PageWork work) {
    const CapturedFile& file = page.file;
    if (!work.sha256.empty() && !taken_.insert(work.sha256).second) {
      tell(parts_, make_notice("info", "page_repeated",
                               "Page file " + file_name(file.source_path) +
                                   " has the same content as a page already taken in this "
                                   "batch, so it was not taken again.",
                               file.source_path));
      return;
    }
    if (work.analysed && !page.read_roll && needs_roll_number(app_)) {
      // The guess missed: this page opens a booklet after all.
      try {
        work.analysed = parts_.analysis_pool
                            .submit([&file] {
                              return analyze_page_with_notes(
                                  {file.source_path, file.captured_at, true});
                            })
                            .get();
      } catch (const std::future_error&) {
        return;
      }
    }
    Result<AnalysedPage>& analysed = work.analysed;
    if (!analysed) {
      tell(parts_, make_notice("error", "page_unreadable",
                               "Page file " + file_name(file.source_path) +
                                   " could not be read as an image (" +
                                   analysed.error().full_text() +
                                   "). It was not added to the booklet and the page count is "
                                   "unchanged. Shoot the page again.",
                               file.source_path));
      return;
    }
    if (analysed->ocr_timed_out) {
      tell(parts_, make_notice("warning", "ocr_timeout",
                               "Reading the roll number on " + file_name(file.source_path) +
                                   " took too long and was stopped. The page was added without "
                                   "a roll number; type the roll number if the booklet needs "
                                   "one.",
                               file.source_path));
    }

    analysed->page.content_sha256 = work.sha256;
    const std::string page_id = analysed->page.id;
    std::optional<Batch> batch;
    std::optional<BookletToCommit> finished;
    std::optional<db::OpenState> record;
    bool placed = false;
    {
      auto state = app_.runtime->lock();
      batch = state->active_batch;
      if (state->splitter) {
        state->latest_preview_page = analysed->page;
        finished = finished_booklet(state->splitter->on_page(std::move(analysed->page)));
        record = capture_open_state(*state);
        placed = true;
      }
    }

    // The page is recorded before the screen shows it; its booklet is written by the commit
    // worker while the next pages are placed.
    if (finished && batch) {
      std::vector<BookletToCommit> closed;
      closed.push_back(std::move(*finished));
      parts_.commits.commit_later(*batch, std::move(closed), record);
    } else {
      parts_.commits.record(record);
    }
    if (placed && batch && !finished) {
      // A page that finished its booklet is encoded by the commit itself.
      parts_.commits.preparer().prepare(page_id, file.source_path, batch->jpeg_dpi,
                                        batch->jpeg_quality);
    }
    publish_snapshot(app_, parts_.emit);
  }

  const AppState& app_;
  const PageHandlerParts& parts_;
  std::deque<InFlight> flight_;
  TakenContent taken_;
};

}  // namespace

void run_page_handler(PageQueue& queue, const AppState& app, const PageHandlerParts& parts) {
  Pipeline pipeline(app, parts);
  for (;;) {
    // Takes what has arrived, up to the bound, without waiting while pages are in flight.
    while (pipeline.size() < kPagesInFlight) {
      auto file = pipeline.empty() ? queue.pop() : queue.pop_for(std::chrono::milliseconds(0));
      if (!file) break;
      if (!pipeline.start(std::move(*file))) return;
    }
    if (pipeline.empty()) return;  // the queue has ended
    if (!pipeline.finish_oldest()) return;
  }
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
