/*
 * Creates the station's shared handles and its notices, and turns the live scanning state into the
 * snapshot that listeners receive. build_snapshot copies what it needs under a single `runtime`
 * lock that ends when it returns. publish_snapshot therefore calls `emit` with the lock released,
 * so a slow sink does not hold up scanning.
 */
#include "station/app_state.h"

#include <utility>

#include "core/ids.h"

namespace qv {

AppState make_app_state(db::Connection connection) {
  return AppState{std::make_shared<db::Database>(std::move(connection)),
                  std::make_shared<Runtime>()};
}

Notice make_notice(std::string level, std::string code, std::string message, OptText file,
                   OptText booklet_id) {
  // The values are matched by position, and several are strings, so swapping two of them would
  // still compile.
  return Notice{new_id(),        std::move(level),      std::move(code), std::move(message),
                std::move(file), std::move(booklet_id), now_rfc3339()};
}

RuntimeSnapshot build_snapshot(Runtime& runtime) {
  auto state = runtime.lock();
  RuntimeSnapshot snap;
  snap.watching = state->watcher != nullptr && state->watcher->running();
  snap.active_batch = state->active_batch;
  // The splitter goes first because `active_batch` holds the sequence number the batch was
  // installed with, not the splitter's current one.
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
  for (const WaitingBooklet& waiting : state->unsaved) {
    snap.unsaved_booklets.push_back(waiting.summary);
  }
  snap.roll_call = state->roll_call;
  return snap;
}

RuntimeSnapshot publish_snapshot(const AppState& app, const SnapshotSink& emit) {
  RuntimeSnapshot snap = build_snapshot(*app.runtime);
  if (emit) emit(snap);
  return snap;
}

}  // namespace qv
