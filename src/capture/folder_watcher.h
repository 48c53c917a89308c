// FolderWatcher: takes each new page image saved into one folder, once, when it is complete,
// and feeds it to the page queue in the order in which the files appeared.
//
// start() opens an inotify watch on the folder (not on its subfolders) and starts the thread
// "folder_watcher", which reads the notifications, keeps page images only and takes each path
// at most once per watcher (the seen-path set, behind its own small mutex). A name met for the
// first time (created, or renamed into the folder) joins the pending files in that order. Up to
// kFilesWaitedAtOnce of them, the oldest, are waited for side by side (FileReadiness, in
// readiness.h): a file whose writer closes it, or one renamed in, gets the final check at once
// and is complete when it passes; otherwise, and for writers that never report a close, the
// size rule decides. A complete file waits for the files that appeared before it, then is
// pushed as a CapturedFile; a file given up (not complete within kReadinessLimit, or
// unreadable) or gone (renamed away or removed) leaves the pending files at once, so the ones
// behind it go on. While a full page queue holds the thread back, notifications wait in the
// kernel's inotify queue, and so do they while kMostFilesPending names wait. When the
// kernel's queue overflows (fs.inotify.max_queued_events) it drops notifications and says so:
// the thread logs "folder watcher error: ..." and then adds the page files in the folder that
// it has not met yet, by their status-change time, leaving alone those that were already
// there at start() and have not changed since; their closes were lost, so the size rule
// decides for them. When the thread ends it closes the producer end of the queue.
//
// A page is taken only once under any name: a taken file renamed in the folder (the same
// device, inode, size and modification time) is not taken again, nor is a file renamed, while
// it was waited for, onto the name of a taken one. The old name of a rename is not waited for,
// and a file that goes away while it is waited for, or while it waits for its turn (a camera's
// temporary name), is let go at once, its name free for a later file.
//
// What the operator must hear of goes to the WatcherHooks, called on the watcher's thread: a
// page file given up, and the watch folder going away (removed, moved or unmounted), after
// which the watcher has stopped by itself and its pending files are dropped.
//
// The thread shares its state (running flag, inotify and wake-up descriptors, seen-path set,
// queue) with the FolderWatcher through a std::shared_ptr, so the object may be destroyed while
// the thread is still finishing its files. stop() and the destructor never block; join_for()
// is the one call that waits for the thread. The thread touches no other state of the station.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "capture/page_queue.h"
#include "capture/readiness.h"
#include "core/result.h"

namespace qv {

// Files waited for side by side; the pending files behind them wait for a place.
inline constexpr std::size_t kFilesWaitedAtOnce = 8;
// Pending files (waited for or waiting for a place) at which the thread stops reading
// notifications until some are done with.
inline constexpr std::size_t kMostFilesPending = 1024;

// Where the watcher's thread reports what the operator should hear of. Either may be empty.
struct WatcherHooks {
  // A page file that was not taken: kNotReady or kError (FileReadiness::look).
  std::function<void(const std::filesystem::path& file, Readiness why)> file_given_up;
  // The watch folder was removed, moved away or unmounted; the watcher has stopped.
  std::function<void()> folder_gone;
};

class FolderWatcher {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  // Creates `watch_dir` with its missing parents when its metadata cannot be read, opens the
  // notification and starts the thread. Errors: "failed to create watch dir {path}" (the
  // system's reason as cause), or the system's reason for the failing inotify call when the
  // folder cannot be watched (for example when it is a regular file).
  static Result<std::unique_ptr<FolderWatcher>> start(const std::filesystem::path& watch_dir,
                                                      std::shared_ptr<PageQueue> queue,
                                                      WatcherHooks hooks = {});

  struct State;
  FolderWatcher(Passkey, std::shared_ptr<State> state, std::thread thread);
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;
  // Stops the watcher; a thread still finishing its files is left to end on its own.
  ~FolderWatcher();

  // Clears the running flag and wakes the thread; does not wait for it. The thread reads no
  // more notifications: it finishes the notification in hand and the files already waited for
  // (within kReadinessLimit), queues those that become ready in their order, drops the pending
  // files that were not waited for yet, and ends (within 250 ms when it is idle). Calling it
  // again changes nothing.
  void stop();

  // False once stop() was called or the watch folder went away.
  bool running() const;

  // Waits up to `timeout` for the thread to end; true when it has ended (and was joined).
  bool join_for(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<State> state_;
  std::mutex thread_mutex_;  // guards thread_ between join_for and the destructor
  std::thread thread_;
};

}  // namespace qv
