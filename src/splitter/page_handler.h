// The page handler: the station's main loop while a batch runs.
//
// One handler per batch start owns the consuming end of that batch's page queue. For each
// ready file, in queue order, it decides under a short `runtime` lock whether roll numbers
// are wanted, has the page analysed on the blocking pool with no lock held, feeds the page to
// the Splitter and sets the preview under the lock, commits a booklet the page finished after
// the lock is released, and sends a fresh snapshot. A file that cannot be analysed is dropped
// quietly; a commit that fails is logged as "failed to finalize booklet: {}" and not retried.
// The handler ends when its queue is closed and empty.
//
// PageHandlers owns the handler threads of every batch started so far (an old batch's handler
// finishes the pages already queued, then ends). Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/page_queue.h"
#include "core/task_pool.h"
#include "main/app_state.h"

namespace qv {

// Runs the loop above on the calling thread until `queue` ends.
void run_page_handler(PageQueue& queue, const AppState& app, TaskPool& analysis_pool,
                      const SnapshotSink& emit);

class PageHandlers {
 public:
  // `analysis_pool` must outlive this object.
  PageHandlers(AppState app, TaskPool& analysis_pool, SnapshotSink emit);
  PageHandlers(const PageHandlers&) = delete;
  PageHandlers& operator=(const PageHandlers&) = delete;
  ~PageHandlers();  // shutdown()

  // Starts a handler thread for `queue`; handlers that have ended are joined first. Refused
  // (the queue's consumer end is closed at once) after shutdown().
  void start(std::shared_ptr<PageQueue> queue);

  // Closes the consumer end of every queue, so no further page is taken, and joins the
  // handlers; a page in hand is finished first. Idempotent.
  void shutdown();

 private:
  struct Handler {
    std::shared_ptr<PageQueue> queue;
    std::shared_ptr<bool> ended;  // written by the handler thread under mutex_
    std::thread thread;
  };

  const AppState app_;
  TaskPool& analysis_pool_;
  const SnapshotSink emit_;
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<Handler> handlers_;
};

}  // namespace qv
