// AppState: the station's one shared object, and the live scanning state it guards.
//
// AppState has two members, each a shared handle behind its own mutex: `db`, the one SQLite
// connection, and `runtime`, the RuntimeState. No code path holds both locks at once;
// `runtime` is held only for short in-memory steps, never across image work, file writing,
// store writes or network requests. Commands, the page handler and background tasks copy the
// handles they need.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>

#include "barcode/roll_number.h"
#include "capture/folder_watcher.h"
#include "core/guarded.h"
#include "core/records.h"
#include "db/store.h"
#include "splitter/booklet_commands.h"
#include "splitter/splitter.h"

namespace qv {

// A finished booklet whose file could not be written, with everything a later attempt needs.
struct WaitingBooklet {
  Batch batch;
  BookletToCommit booklet;
  UnsavedBooklet summary;  // what the snapshot shows of it
};

// Tells the operator of something (see Notice). Drivers are handed one, like a SnapshotSink;
// the station's stores the notice and sends it as "scanner:notice". Fire and forget.
using NoticeSink = std::function<void(const Notice&)>;

// A page placed while its roll number is still being read (late_roll_number.h).
struct PendingRollNumber {
  std::string page_id;
  std::string source_path;
  std::shared_future<RollNumberRead> read;
  NoticeSink notice;  // hears of a read stopped at its time limit
};

struct BatchCandidates;  // station/candidates.h

// The live state of scanning: empty at start-up. Its Splitter is recorded in the store after
// every change, so a batch's open booklet can be resumed after a restart.
struct RuntimeState {
  // The batch started last; kept after it is stopped.
  std::optional<Batch> active_batch;
  // Booklet assembly of the started batch; replaced by the next start, kept by a stop.
  std::optional<Splitter> splitter;
  // The page shown in the preview.
  std::optional<Page> latest_preview_page;
  // Present while a folder is watched; dropping it stops the watcher. A watcher whose folder
  // went away stops by itself and no longer counts as watching.
  std::unique_ptr<FolderWatcher> watcher;
  // Booklets whose commit failed, oldest first, kept across batch starts and stops.
  std::vector<WaitingBooklet> unsaved;
  // The version of the latest record of the Splitter's state (see capture_open_state); starts
  // above every version stored, so records keep their order across restarts.
  std::uint64_t record_version = 0;
  // The roll number of the open booklet's first page while it is still being read.
  std::shared_ptr<PendingRollNumber> pending_roll_number;
  // The running batch's candidate list (replaced whole, never changed), and how its roll call
  // stands; both none when the batch has no list.
  std::shared_ptr<const BatchCandidates> candidates;
  std::optional<RollCallCounts> roll_call;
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

// A notice with a fresh id and the current time.
Notice make_notice(std::string level, std::string code, std::string message, OptText file = {},
                   OptText booklet_id = {});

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
