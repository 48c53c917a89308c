#include "main/startup.h"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <system_error>

#include "db/schema.h"
#include "output/atomic_file.h"
#include "output/commit.h"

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
  return app;
}

}  // namespace qv
