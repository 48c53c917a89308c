#include "station/page_handler.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>

#include "barcode/page_analysis.h"
#include "barcode/page_checks.h"
#include "core/booklet_pages.h"
#include "core/digest.h"
#include "core/read_file.h"
#include "splitter/booklet_commands.h"
#include "station/candidates.h"
#include "station/late_roll_number.h"

namespace qv {

namespace {

// Pages analysed side by side: enough to keep both cores busy while the oldest is assembled.
constexpr std::size_t kPagesInFlight = 3;

// How the page that follows the `ahead` pages already handed to the analysis has its roll
// number read. Roll numbers are read on every page that could open a booklet, and on every
// page in "roll_number" naming, where the drift test compares them. Which page opens a booklet
// is known only once the pages before it are placed, so this is a guess from the page counts;
// assembly reads the roll number after all when the guess missed (needs_roll_number).
struct RollPlan {
  bool read = false;
  bool late = false;  // read after the page is placed (late_roll_number.h)
  RollMatcher match;  // the running batch's candidate list, when it has one
};

RollPlan plan_roll_for(const RuntimeState& state, std::size_t ahead) {
  if (!state.splitter) return {true, false, {}};
  const Splitter& splitter = *state.splitter;
  const RollPlan opening{true, roll_number_can_wait(splitter), {}};
  if (splitter.naming_mode() == "roll_number") return opening;
  const auto& open = splitter.open_booklet();
  if (splitter.scan_mode() == "without_count") return !open && ahead == 0 ? opening : RollPlan{};
  // Pages before this one in the open booklet and the booklets after it, which have the
  // batch's main pages (their supplementary count starts at 0).
  std::size_t before = ahead;
  if (open) {
    const std::size_t room = expected_pages(*open) - std::min<std::size_t>(
                                                         expected_pages(*open), open->pages.size());
    if (before < room) return {};
    before -= room;
  }
  return before % std::max<std::uint32_t>(1, splitter.main_pages()) == 0 ? opening : RollPlan{};
}

RollPlan plan_roll_number(const AppState& app, std::size_t ahead) {
  auto state = app.runtime->lock();
  RollPlan plan = plan_roll_for(*state, ahead);
  if (plan.read) plan.match = candidate_matcher(state->candidates);
  return plan;
}

// True when the page, placed now, opens a booklet and so must carry its roll number.
bool needs_roll_number(const AppState& app) {
  auto state = app.runtime->lock();
  return !state->splitter || !state->splitter->open_booklet() ||
         state->splitter->naming_mode() == "roll_number";
}

// The page a new page follows in its booklet: while a cover is held for its roll number, the
// last page waiting behind it, or the cover; else the open booklet's last page; none when no
// booklet is open.
const Page* last_page_placed(const Splitter& splitter) {
  if (splitter.roll_number_held()) {
    if (!splitter.waiting_pages().empty()) return &splitter.waiting_pages().back();
    if (splitter.held_page()) return &*splitter.held_page();
  }
  const auto& open = splitter.open_booklet();
  if (open && !open->pages.empty()) return &open->pages.back();
  return nullptr;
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

// Analyses `file` and hands its page to `page_ready`; with `plan.late`, then reads the roll
// number on the same decoded image and returns it.
RollNumberRead analyse(const CapturedFile& file, RollPlan plan,
                       const std::function<void(PageWork)>& page_ready) {
  PageWork work;
  const PageAnalysisRequest request{file.source_path, file.captured_at, plan.read && !plan.late,
                                    plan.match};
  auto bytes = read_whole_file(file.source_path);
  if (!bytes) {
    work.analysed = analyze_page_with_notes(request);  // tells why the file cannot be read
    page_ready(std::move(work));
    return {};
  }
  // The file is read once, for its digest and its decoding.
  work.sha256 = sha256_hex(*bytes);
  if (!plan.late) {
    work.analysed = analyze_page_with_notes(request, std::move(*bytes));
    page_ready(std::move(work));
    return {};
  }
  return analyze_page_then_roll_number(request, std::move(*bytes),
                                       [&](Result<AnalysedPage> analysed) {
                                         work.analysed = std::move(analysed);
                                         page_ready(std::move(work));
                                       });
}

// A page handed to the analysis, waiting for its turn to be placed.
struct InFlight {
  CapturedFile file;
  RollPlan roll;
  std::future<PageWork> work;
  std::shared_future<RollNumberRead> late_roll;  // with roll.late
};

// The content digests of the pages a handler has taken: a batch takes each content once.
using TakenContent = std::unordered_set<std::string>;

class Pipeline {
 public:
  Pipeline(const AppState& app, const PageHandlerParts& parts) : app_(app), parts_(parts) {}

  // Hands `file` to the analysis; false when the pool has shut down.
  bool start(CapturedFile file) {
    InFlight page;
    page.roll = plan_roll_number(app_, flight_.size());
    // Held by the task while it runs, the roll number read after the page included: preparing
    // pages waits.
    auto busy = std::make_shared<PagePreparer::Busy>(parts_.commits.preparer());
    auto ready = std::make_shared<std::promise<PageWork>>();
    page.work = ready->get_future();
    try {
      // A task the pool drops unrun breaks the promise, which finish_oldest takes as the end.
      page.late_roll =
          parts_.analysis_pool
              .submit([file, plan = page.roll, ready, busy]() mutable {
                RollNumberRead read =
                    analyse(file, plan, [&](PageWork work) { ready->set_value(std::move(work)); });
                busy.reset();
                return read;
              })
              .share();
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
    settle_late_roll();
    place(page, std::move(work));
    return true;
  }

  // True while the roll number of a placed page is still being read.
  bool roll_pending() const { return late_ != nullptr; }

  // Waits up to `wait` for that read, and adds it to its page when done.
  void settle_late_roll_within(std::chrono::milliseconds wait) {
    if (late_ && late_->read.wait_for(wait) == std::future_status::ready) settle_late_roll();
  }

  // Waits for that read, adds it to its page and booklet, records and shows them.
  void settle_late_roll() {
    if (!late_) return;
    late_.reset();
    if (!settle_roll_number(app_)) return;
    std::optional<db::OpenState> record;
    {
      auto state = app_.runtime->lock();
      record = capture_open_state(*state);
    }
    parts_.commits.record(record);
    publish_snapshot(app_, parts_.emit);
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
    const bool opens = work.analysed && needs_roll_number(app_);
    if (opens && !page.roll.read) {
      // The guess missed: this page opens a booklet after all.
      try {
        const RollMatcher match = running_matcher(*app_.runtime);
        work.analysed = parts_.analysis_pool
                            .submit([&file, &match] {
                              return analyze_page_with_notes({file.source_path,
                                                              file.captured_at, true, match});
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
    if (analysed->ocr_timed_out) tell(parts_, ocr_timeout_notice(file.source_path));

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
        if (const Page* before = last_page_placed(*state->splitter)) {
          warn_if_shot_again(*before, analysed->page);
        }
        state->latest_preview_page = analysed->page;
        finished = finished_booklet(state->splitter->on_page(std::move(analysed->page)));
        if (opens && page.roll.late && !finished) {
          late_ = std::make_shared<PendingRollNumber>(
              PendingRollNumber{page_id, file.source_path, page.late_roll, parts_.notice});
          state->pending_roll_number = late_;
        }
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
  // The read this handler left pending, until it is settled (by it or by a command).
  std::shared_ptr<PendingRollNumber> late_;
};

// How often the queue is looked at while only a roll number read is pending.
constexpr std::chrono::milliseconds kLateRollPoll{20};

}  // namespace

void run_page_handler(PageQueue& queue, const AppState& app, const PageHandlerParts& parts) {
  Pipeline pipeline(app, parts);
  for (;;) {
    // Takes what has arrived, up to the bound, without waiting while pages are in flight or
    // a roll number is being read.
    while (pipeline.size() < kPagesInFlight) {
      const bool busy = !pipeline.empty() || pipeline.roll_pending();
      auto file = busy ? queue.pop_for(std::chrono::milliseconds(0)) : queue.pop();
      if (!file) break;
      if (!pipeline.start(std::move(*file))) return pipeline.settle_late_roll();
    }
    if (!pipeline.empty()) {
      if (!pipeline.finish_oldest()) return pipeline.settle_late_roll();
    } else if (pipeline.roll_pending()) {
      pipeline.settle_late_roll_within(kLateRollPoll);
    } else {
      return;  // the queue has ended
    }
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
