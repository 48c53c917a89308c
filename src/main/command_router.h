// CommandRouter: the station's command set, by name, and the threads each command runs on.
//
// invoke() decodes nothing itself; it finds the command, then runs it on its thread and waits:
// every "main" command on the single command thread, one at a time in arrival order, and the
// network commands on the async pool, so a slow upload never holds up the operator. A command
// decodes its arguments before any work; a refusal is an "invalid args" reply and changes
// nothing. Errors reach the page as their display text (the outer message alone).
//
// Commands are registered at construction; invoke() and set_pickers() are thread-safe.
#pragma once

#include <atomic>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "station/batch_control.h"
#include "core/task_pool.h"
#include "station/app_state.h"
#include "main/command_reply.h"
#include "main/pickers.h"
#include "station/booklet_commits.h"

namespace qv {

// Folders the batch form suggests: QuorvaneScan/RawWatch and QuorvaneScan/Output under home.
struct StationInfo {
  std::string default_watch_dir;
  std::string default_output_dir;
};

StationInfo default_station_info(const char* home);

class CommandRouter {
 public:
  using Handler = std::function<CommandReply(const nlohmann::json& args)>;

  // `command_thread` (one worker), `async_pool` and `commits` must outlive the router.
  CommandRouter(AppState app, SnapshotSink emit, NoticeSink notice,
                PageHandlerStarter start_page_handler, BookletCommits& commits,
                TaskPool& command_thread, TaskPool& async_pool, StationInfo info);

  // Runs the command and waits for its answer; never call it from the command thread.
  CommandReply invoke(const std::string& name, const nlohmann::json& args);

  // The window's pickers while it exists; nullptr makes the pickers answer null.
  void set_pickers(Pickers* pickers) { pickers_.store(pickers); }

 private:
  struct Entry {
    bool async = false;
    Handler handler;
  };
  void add_main(const std::string& name, Handler handler);
  void add_async(const std::string& name, Handler handler);
  void add_catalogue();

  const AppState app_;
  const SnapshotSink emit_;
  const NoticeSink notice_;
  const PageHandlerStarter start_page_handler_;
  BookletCommits& commits_;
  TaskPool& command_thread_;
  TaskPool& async_pool_;
  const StationInfo info_;
  std::atomic<Pickers*> pickers_{nullptr};
  std::map<std::string, Entry, std::less<>> commands_;
};

}  // namespace qv
