#include "main/startup.h"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <system_error>

#include "core/ids.h"
#include "db/recovery_store.h"
#include "db/schema.h"
#include "output/atomic_file.h"
#include "output/commit.h"
#include "output/correction.h"
#include "station/booklet_commits.h"

namespace qv {

void install_logger(const EnvLookup& env) {
  const char* no_color = env("NO_COLOR");
  // The log is mostly read redirected (a window has no console), so colour does not depend
  // on standard output being a terminal.
  std::shared_ptr<spdlog::logger> logger =
      no_color ? spdlog::stdout_logger_mt("quorvane")
               : spdlog::stdout_color_mt("quorvane", spdlog::color_mode::always);
  logger->set_level(spdlog::level::err);
  spdlog::set_default_logger(logger);
  spdlog::cfg::load_env_levels();
}

namespace {

// Completes the commits a crash interrupted; the booklets whose file was not written wait as
// unsaved booklets, each with its "commit_failed" notice, and what could not be completed now
// is told as "commit_not_completed" (stored, so the page finds them when it loads the
// notices).
void settle_interrupted_commits(const AppState& app) {
  JournalSettlement settled = settle_commit_journal(*app.db);
  for (const Error& failure : settled.failures) {
    spdlog::error("an interrupted booklet commit could not be completed: {}", failure.full_text());
    (void)db::insert_notice(
        *app.db, make_notice("error", "commit_not_completed",
                             "A booklet that was being saved when the station stopped could not "
                             "be completed at start-up: " +
                                 failure.full_text() +
                                 ". Nothing of it is removed; it is tried again at the next "
                                 "start of the station."));
  }
  if (settled.recorded > 0) {
    spdlog::info("completed {} booklet commits that a stop interrupted", settled.recorded);
  }
  const std::string reason = "the station stopped before the booklet's file was written";
  for (const auto& [batch, closed] : settled.unwritten) {
    {
      auto state = app.runtime->lock();
      keep_waiting(*state, batch, closed, reason);
    }
    const std::string now = now_rfc3339();
    (void)db::dismiss_booklet_notices(*app.db, closed.booklet.id, "commit_failed", now);
    (void)db::insert_notice(*app.db, commit_failed_notice(batch, closed.booklet, reason));
  }
}

// Completes the corrections of written booklets a crash interrupted; one that cannot be
// completed now is told as "correction_not_completed" and tried again at the next start.
void settle_interrupted_corrections(const AppState& app) {
  for (const Error& failure : settle_corrections(*app.db)) {
    spdlog::error("an interrupted booklet correction could not be completed: {}",
                  failure.full_text());
    (void)db::insert_notice(
        *app.db, make_notice("error", "correction_not_completed",
                             "A booklet that was being renamed, set aside or restored when the "
                             "station stopped could not be completed at start-up: " +
                                 failure.full_text() +
                                 ". Its old file and record are kept; it is tried again at the "
                                 "next start of the station."));
  }
}

// New records of the open booklet get versions above every stored one.
void continue_record_versions(const AppState& app) {
  auto recorded = db::list_open_states(*app.db);
  if (!recorded) {
    spdlog::error("the recorded open booklets could not be read: {}",
                  recorded.error().full_text());
    return;
  }
  auto state = app.runtime->lock();
  for (const db::OpenState& open : *recorded) {
    state->record_version = std::max(state->record_version, open.version);
  }
}

}  // namespace

Result<AppState> open_app_state(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) {
    return Error(kStartupFailure,
                 "cannot create data directory " + data_dir.string() + ": " + ec.message());
  }
  // An absolute path keeps a folder named like "file:x" from being read as an SQLite URI.
  const auto db_path = std::filesystem::absolute(data_dir, ec) / "scanner.db";
  if (ec)
    return Error(kStartupFailure, "cannot resolve " + data_dir.string() + ": " + ec.message());
  auto conn = db::open_station_database(db_path.string());
  if (!conn) return conn.error().wrap(kStartupFailure);
  AppState app = make_app_state(std::move(*conn));
  // A station killed in the middle of writing a file leaves its temporary file behind; nothing
  // writes yet, so those of earlier runs can go.
  const std::size_t removed =
      remove_interrupted_writes(data_dir) + remove_interrupted_booklet_writes(*app.db);
  if (removed > 0) spdlog::info("removed {} files of interrupted writes", removed);
  settle_interrupted_corrections(app);
  settle_interrupted_commits(app);
  continue_record_versions(app);
  return app;
}

}  // namespace qv
