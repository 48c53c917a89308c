#include "main/command_side.h"

#include <chrono>

#include "imaging/vips_start.h"
#include "station/notices.h"

namespace qv {

namespace {

// A watcher finishing a file when asked to stop ends within its readiness wait of 8 s.
constexpr auto kWatcherJoin = std::chrono::seconds(9);

}  // namespace

CommandSide::CommandSide(AppState app, SnapshotSink emit, NoticeSink send_notice, StationInfo info)
    : app_(std::move(app)) {
  // libvips sets environment variables as it starts. Started here, before the first page, it
  // does so while no other thread of the station can be reading the environment.
  ensure_vips_started();
  NoticeSink notice = storing_notices(app_.db, std::move(send_notice));
  commits_ = std::make_unique<BookletCommits>(app_, notice, emit);
  page_handlers_ = std::make_unique<PageHandlers>(
      app_, PageHandlerParts{analysis_pool_, *commits_, emit, notice});
  router_ = std::make_unique<CommandRouter>(
      app_, std::move(emit), std::move(notice),
      [handlers = page_handlers_.get()](std::shared_ptr<PageQueue> queue) {
        handlers->start(std::move(queue));
      },
      *commits_, command_thread_, async_pool_, std::move(info));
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
  // Booklets already closed are written before the station goes.
  commits_->shutdown();
  if (watcher) watcher->join_for(kWatcherJoin);
}

}  // namespace qv
