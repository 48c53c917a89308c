// The operator's corrections of written booklets (output/correction.h) in the running station:
// each runs while no commit is under way (BookletCommits::exclusive), then the running roll
// call is brought up to date, the booklet's candidate notices are settled or raised again, and
// a snapshot is sent. Each returns the booklet's updated row.
#pragma once

#include <string_view>

#include "core/records.h"
#include "core/result.h"
#include "station/app_state.h"
#include "station/booklet_commits.h"

namespace qv::commands {

// Writes the booklet again under `identifier`; a "booklet_renamed" notice names the old and
// the new file. Fails with "booklet {id} not found" and with the refusals of
// rename_written_booklet.
Result<Booklet> rename_booklet(const AppState& app, const SnapshotSink& emit,
                               const NoticeSink& notice, BookletCommits& commits,
                               std::string_view booklet_id, std::string_view identifier);

Result<Booklet> set_aside_booklet(const AppState& app, const SnapshotSink& emit,
                                  const NoticeSink& notice, BookletCommits& commits,
                                  std::string_view booklet_id);

Result<Booklet> restore_booklet(const AppState& app, const SnapshotSink& emit,
                                const NoticeSink& notice, BookletCommits& commits,
                                std::string_view booklet_id);

// The booklet's file, for showing it: its path, or "booklet {id} not found" / "booklet {id}
// has no file".
Result<std::string> booklet_file_path(const AppState& app, std::string_view booklet_id);

}  // namespace qv::commands
