// The page handler: the station's main loop while a batch runs.
//
// One handler per batch start owns the consuming end of that batch's page queue. It hands up
// to three ready files to the blocking pool, which analyses two side by side with no lock
// held, and places the analysed pages in queue order: under a short `runtime` lock it feeds
// the page to the Splitter and sets the preview, then records the change, hands a booklet the
// page finished to the commit worker (BookletCommits::commit_later: it never waits for the
// write), queues the page's booklet image to be prepared, and sends a fresh snapshot. Whether
// a page's roll number is read is decided when it is handed to the analysis, from the page
// counts; a page that opens a booklet after all is read again with its roll number before it
// is placed. A file that cannot be analysed does not enter the booklet (the count stays, so
// the page can be shot again) and the operator is told ("page_unreadable"), as when the
// roll-number OCR ran out of time ("ocr_timeout"). A file whose content a handler has already
// taken (a copy of a page, saved under another name) is not taken again ("page_repeated").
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
#include "station/app_state.h"
#include "station/booklet_commits.h"

namespace qv {

// What a page handler works with besides AppState; the pool and the commits are shared by
// every handler and must outlive them.
struct PageHandlerParts {
  TaskPool& analysis_pool;
  BookletCommits& commits;
  SnapshotSink emit;
  NoticeSink notice;
};

// Runs the loop above on the calling thread until `queue` ends.
void run_page_handler(PageQueue& queue, const AppState& app, const PageHandlerParts& parts);

class PageHandlers {
 public:
  PageHandlers(AppState app, PageHandlerParts parts);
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
  const PageHandlerParts parts_;
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<Handler> handlers_;
};

}  // namespace qv
