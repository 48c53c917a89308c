// The operator's booklet and naming commands on top of the Splitter of the running batch.
//
// Each command makes its change under one short `runtime` lock, commits what it closed after
// the lock is released, then builds the snapshot, sends it through `emit` and returns it. With
// no Splitter (no batch started yet) or nothing to act on, nothing changes and the snapshot is
// still sent and returned. Only a failed commit fails a command: the booklet has already left
// the Splitter and is not committed again, and no snapshot is sent.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "main/app_state.h"

namespace qv::commands {

Result<RuntimeSnapshot> set_supplementary_count(const AppState& app, const SnapshotSink& emit,
                                                std::uint32_t count);

// Also moves the preview to the open booklet's new last page, or clears it.
Result<RuntimeSnapshot> undo_last_page(const AppState& app, const SnapshotSink& emit);

Result<RuntimeSnapshot> force_close_booklet(const AppState& app, const SnapshotSink& emit);

// "split_here" or, for any other text, continue the current booklet.
Result<RuntimeSnapshot> resolve_drift(const AppState& app, const SnapshotSink& emit,
                                      std::string_view action);

Result<RuntimeSnapshot> set_active_roll_number(const AppState& app, const SnapshotSink& emit,
                                               std::string_view roll);

Result<RuntimeSnapshot> update_active_identifier(const AppState& app, const SnapshotSink& emit,
                                                 std::string_view identifier,
                                                 std::string_view id_type);

}  // namespace qv::commands
