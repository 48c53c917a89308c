/*
 * Builds the shared application state and copies the live scanning state into snapshots for
 * listeners, reading it under the runtime lock and announcing it afterwards.
 */
#include "main/app_state.h"

#include <utility>

namespace qv {

AppState make_app_state(db::Connection connection) {
  return AppState{std::make_shared<db::Database>(std::move(connection)),
                  std::make_shared<Runtime>()};
}

RuntimeSnapshot build_snapshot(Runtime& runtime) {
  auto state = runtime.lock();
  RuntimeSnapshot snap;
  snap.watching = state->watcher != nullptr;
  snap.active_batch = state->active_batch;
  // The splitter's values win over the batch's when both exist. Without a splitter, the roll
  // number, open booklet and drift alert keep the snapshot's defaults.
  if (state->splitter) {
    const Splitter& s = *state->splitter;
    snap.naming_mode = s.naming_mode();
    snap.sequence_prefix = s.sequence_prefix();
    snap.sequence_next = s.sequence_next();
    snap.manual_roll_number = s.manual_roll_number();
    snap.active_booklet = s.open_booklet();
    snap.drift_alert = s.drift_alert();
  } else if (state->active_batch) {
    snap.naming_mode = state->active_batch->naming_mode;
    snap.sequence_prefix = state->active_batch->sequence_prefix;
    snap.sequence_next = state->active_batch->sequence_next;
  }
  snap.latest_preview_page = state->latest_preview_page;
  return snap;
}

RuntimeSnapshot publish_snapshot(const AppState& app, const SnapshotSink& emit) {
  RuntimeSnapshot snap = build_snapshot(*app.runtime);
  // The lock ended with build_snapshot, so a slow sink does not hold up other users of the
  // runtime.
  if (emit) emit(snap);
  return snap;
}

}  // namespace qv
