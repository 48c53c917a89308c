// The operator's booklet and naming commands on top of the Splitter of the running batch.
//
// Each command makes its change under one short `runtime` lock, records the new state and
// commits what it closed after the lock is released (through BookletCommits), then builds the
// snapshot, sends it through
// `emit` and returns it. With no Splitter (no batch started yet) or nothing to act on, nothing
// changes and the snapshot is still sent and returned. Only a failed commit fails a command,
// with the commit's error: the booklet is kept as not saved, with its pages, and the snapshot
// that lists it is still sent. The one exception is a cover held for its roll number: the
// commands that cannot act on it say so in the operator's words (below).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "station/app_state.h"
#include "station/booklet_commits.h"

namespace qv::commands {

Result<RuntimeSnapshot> set_supplementary_count(const AppState& app, const SnapshotSink& emit,
                                                BookletCommits& commits, std::uint32_t count);

// Adds `delta` to the supplementary count the open booklet has now, whatever the page last
// saw, so that two quick presses of a key count twice (Splitter::adjust_supplementary_count).
Result<RuntimeSnapshot> adjust_supplementary_count(const AppState& app, const SnapshotSink& emit,
                                                   BookletCommits& commits, std::int32_t delta);

// Also moves the preview to the new last page (of the open booklet, or waiting behind a cover
// held for its roll number), or clears it.
Result<RuntimeSnapshot> undo_last_page(const AppState& app, const SnapshotSink& emit,
                                       BookletCommits& commits);

Result<RuntimeSnapshot> force_close_booklet(const AppState& app, const SnapshotSink& emit,
                                            BookletCommits& commits);

// "split_here" or, for any other text, continue the current booklet. Refused, changing
// nothing, while a cover waits for its roll number (confirm_roll_number settles that alert).
Result<RuntimeSnapshot> resolve_drift(const AppState& app, const SnapshotSink& emit,
                                      BookletCommits& commits, std::string_view action);

// Confirms or corrects the roll number of the cover held for it (booklet_commands.h); the
// cover opens its booklet and the pages that waited follow it. Refused in the operator's words,
// changing nothing and sending nothing, when no cover waits or the text is not a roll number.
Result<RuntimeSnapshot> confirm_roll_number(const AppState& app, const SnapshotSink& emit,
                                            BookletCommits& commits, std::string_view roll);

// Writes a booklet kept as not saved (after the older ones still waiting); fails with the
// reason when it still cannot be written. The snapshot is sent either way.
Result<RuntimeSnapshot> retry_commit(const AppState& app, const SnapshotSink& emit,
                                     BookletCommits& commits, std::string_view booklet_id);

Result<RuntimeSnapshot> set_active_roll_number(const AppState& app, const SnapshotSink& emit,
                                               BookletCommits& commits, std::string_view roll);

Result<RuntimeSnapshot> update_active_identifier(const AppState& app, const SnapshotSink& emit,
                                                 BookletCommits& commits,
                                                 std::string_view identifier,
                                                 std::string_view id_type);

}  // namespace qv::commands
