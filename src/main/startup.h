// Start-up of the station before any window or listener exists: the process-wide logger,
// the data directory, the database and the empty live state.
#pragma once

#include <filesystem>

#include "core/result.h"
#include "station/app_state.h"
#include "main/options.h"

namespace qv {

inline constexpr const char* kStartupFailure = "failed to initialize local SQLite WAL database";

// Installs the process-wide logger: lines on standard output, coloured unless NO_COLOR is
// set, passing only errors unless SPDLOG_LEVEL widens the filter.
void install_logger(const EnvLookup& env);

// Creates `data_dir` with any missing parents, opens `data_dir/scanner.db` with the schema
// and migrations applied, removes the temporary files of writes that a crash interrupted (in
// the data directory and the stored batches' output folders), settles the commit journal
// (settle_commit_journal: booklets left unwritten wait in RuntimeState::unsaved, with a
// stored "commit_failed" notice each), and returns AppState. Any failure is kStartupFailure with the underlying error as its cause.
Result<AppState> open_app_state(const std::filesystem::path& data_dir);

}  // namespace qv
