// CommandSide: everything that serves commands and pages behind the station's door, without
// the door itself: the command thread, the async pool, the blocking pool of page analysis,
// the page handlers of started batches, the booklet commits and the command router. Snapshots
// go to the sink it is given, so the station sends them to its event streams and tests can
// record them; notices are stored first, then go to theirs.
//
// shutdown() ends it in the order of use: commands finished, watching stopped, page handlers
// ended after the pages in hand, analysis joined, the booklets closed so far written, the
// watcher's thread joined.
#pragma once

#include <memory>

#include "core/task_pool.h"
#include "station/app_state.h"
#include "main/command_router.h"
#include "station/page_handler.h"

namespace qv {

class CommandSide {
 public:
  // `send_notice` gets each notice once it is stored (even when storing it failed).
  CommandSide(AppState app, SnapshotSink emit, NoticeSink send_notice, StationInfo info);
  CommandSide(const CommandSide&) = delete;
  CommandSide& operator=(const CommandSide&) = delete;
  ~CommandSide();  // shutdown()

  const AppState& app() const { return app_; }
  CommandRouter& router() { return *router_; }
  BookletCommits& commits() { return *commits_; }

  // Idempotent; no command may be invoked afterwards.
  void shutdown();

 private:
  const AppState app_;
  // Pages are analysed two at a time (see run_page_handler).
  TaskPool analysis_pool_{"analysis", 2};
  TaskPool command_thread_{"commands", 1};
  TaskPool async_pool_{"async", 4};
  std::unique_ptr<BookletCommits> commits_;
  std::unique_ptr<PageHandlers> page_handlers_;
  std::unique_ptr<CommandRouter> router_;
  bool shut_down_ = false;
};

}  // namespace qv
