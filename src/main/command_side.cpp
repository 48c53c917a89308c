#include "main/command_side.h"

#include <chrono>

namespace qv {

namespace {

// A watcher finishing a file when asked to stop ends within its readiness wait of 8 s.
constexpr auto kWatcherJoin = std::chrono::seconds(9);

}  // namespace

CommandSide::CommandSide(AppState app, SnapshotSink emit, StationInfo info) : app_(std::move(app)) {
  page_handlers_ = std::make_unique<PageHandlers>(app_, analysis_pool_, emit);
  router_ = std::make_unique<CommandRouter>(
      app_, std::move(emit),
      [handlers = page_handlers_.get()](std::shared_ptr<PageQueue> queue) {
        handlers->start(std::move(queue));
      },
      command_thread_, async_pool_, std::move(info));
}

CommandSide::~CommandSide() { shutdown(); }

void CommandSide::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  command_thread_.shutdown();
  async_pool_.shutdown();
  std::unique_ptr<FolderWatcher> watcher;
  {
    auto state = app_.runtime->lock();
    watcher = std::move(state->watcher);
  }
  if (watcher) watcher->stop();
  // Closing the page queues also frees a watcher blocked on a full queue.
  page_handlers_->shutdown();
  analysis_pool_.shutdown();
  if (watcher) watcher->join_for(kWatcherJoin);
}

}  // namespace qv
