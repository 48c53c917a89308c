// AppState: the station's one shared object, and the live scanning state it guards.
//
// AppState has two members, each a shared handle behind its own mutex: `db`, the one SQLite
// connection, and `runtime`, the RuntimeState. No code path holds both locks at once;
// `runtime` is held only for short in-memory steps, never across image work, file writing,
// store writes or network requests. Commands, the page handler and background tasks copy the
// handles they need.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "capture/folder_watcher.h"
#include "core/guarded.h"
#include "core/records.h"
#include "db/store.h"
#include "splitter/splitter.h"

namespace qv {

// The live, unsaved state of scanning: empty at start-up and lost when the process ends.
struct RuntimeState {
  // The batch started last; kept after it is stopped.
  std::optional<Batch> active_batch;
  // Booklet assembly of the started batch; replaced by the next start, kept by a stop.
  std::optional<Splitter> splitter;
  // The page shown in the preview.
  std::optional<Page> latest_preview_page;
  // Present exactly while a folder is watched; dropping it stops the watcher.
  std::unique_ptr<FolderWatcher> watcher;
};

using Runtime = Guarded<RuntimeState>;

struct AppState {
  std::shared_ptr<db::Database> db;
  std::shared_ptr<Runtime> runtime;
};

// Sends a snapshot to every listener of the station (the window and any browser). Drivers
// such as the page handler and the commands are handed one, so none of them knows how events
// travel. Fire and forget: a snapshot that cannot be sent is dropped.
using SnapshotSink = std::function<void(const RuntimeSnapshot&)>;

// Makes AppState from an opened connection and an empty RuntimeState.
AppState make_app_state(db::Connection connection);

// Copies the live state out under one short `runtime` lock. With no splitter the naming
// fields come from the active batch, and with no batch either they are "auto_barcode",
// "BOOKLET-" and 1.
RuntimeSnapshot build_snapshot(Runtime& runtime);

// Builds a fresh snapshot (its own short lock), hands it to `emit` and returns it: how every
// change the operator or a new page made is announced.
RuntimeSnapshot publish_snapshot(const AppState& app, const SnapshotSink& emit);

}  // namespace qv
