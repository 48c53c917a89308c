/*
 * Takes captured files from a batch's queue one at a time, analyses each, gives the page to the
 * Splitter and commits a booklet it finishes. PageHandlers runs one such loop per queue on its own
 * thread. Its mutex guards the handler list, the closed flag and each thread's ended flag, and
 * threads are joined only after that mutex is released.
 */
#include "splitter/page_handler.h"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <future>
#include <utility>

#include "barcode/page_analysis.h"
#include "output/commit.h"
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

// Analyses on the blocking pool and waits; nullopt when the page cannot be analysed or the
// pool has shut down.
std::optional<Page> analyse(TaskPool& pool, PageAnalysisRequest request) {
  try {
    // get() blocks this handler until the analysis is done, which keeps pages in queue order; a
    // task dropped by the pool surfaces as std::future_error.
    Result<Page> page = pool.submit([request = std::move(request)] {
                              return analyze_page(request);
                            }).get();
    if (!page) return std::nullopt;
    return std::move(page).value();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

void handle_page(const CapturedFile& file, const AppState& app, TaskPool& analysis_pool,
                 const SnapshotSink& emit) {
  PageAnalysisRequest request{file.source_path, file.captured_at, wants_roll_number(app)};
  std::optional<Page> page = analyse(analysis_pool, std::move(request));
  if (!page) return;

  // Declared outside the locked block so that the commit can use them after the lock is gone.
  std::optional<Batch> batch;
  std::optional<BookletToCommit> finished;
  {
    auto state = app.runtime->lock();
    batch = state->active_batch;
    if (state->splitter) {
      // The preview takes its copy first, since the next line moves the page into the Splitter.
      state->latest_preview_page = *page;
      finished = finished_booklet(state->splitter->on_page(std::move(*page)));
    }
  }

  if (finished && batch) {
    auto committed =
        commit_booklet(*app.db, *batch, std::move(finished->booklet), finished->quarantine_reason);
    if (!committed) spdlog::error("failed to finalize booklet: {}", committed.error().full_text());
  }
  publish_snapshot(app, emit);
}

}  // namespace

void run_page_handler(PageQueue& queue, const AppState& app, TaskPool& analysis_pool,
                      const SnapshotSink& emit) {
  while (auto file = queue.pop()) handle_page(*file, app, analysis_pool, emit);
}

PageHandlers::PageHandlers(AppState app, TaskPool& analysis_pool, SnapshotSink emit)
    : app_(std::move(app)), analysis_pool_(analysis_pool), emit_(std::move(emit)) {}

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
    // The thread shares ownership of the queue and flag but uses `this` directly, which is why the
    // destructor must join it.
    std::thread thread([this, queue, flag] {
      run_page_handler(*queue, app_, analysis_pool_, emit_);
      // start() holds this mutex until the new Handler is listed, so even a thread that ends at
      // once sets its flag only afterwards.
      std::lock_guard done(mutex_);
      *flag = true;
    });
    pthread_setname_np(thread.native_handle(), "page_handler");
    handlers_.push_back(Handler{std::move(queue), std::move(flag), std::move(thread)});
  }
  // Joined without the mutex; these threads have already set their flags, so the wait is short.
  for (auto& thread : ended) thread.join();
}

void PageHandlers::shutdown() {
  std::vector<Handler> handlers;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Emptying the list under the lock lets a second call find nothing to join. Joining under it
    // would deadlock, as an ending thread needs the mutex to set its flag.
    handlers.swap(handlers_);
  }
  // Every queue is closed before the first join, so the handlers wind down together instead of one
  // after another.
  for (auto& handler : handlers) handler.queue->close_consumer();
  for (auto& handler : handlers) {
    if (handler.thread.joinable()) handler.thread.join();
  }
}

}  // namespace qv
