// FolderWatcher: takes each new page image saved into one folder, once, when it is complete,
// and feeds it to the page queue.
//
// start() opens an inotify watch on the folder (not on its subfolders) and starts the thread
// "folder_watcher", which reads the notifications, keeps page images only, takes each path at
// most once per watcher (the seen-path set, behind its own small mutex), waits in
// wait_until_ready() until the file is complete and pushes a CapturedFile. One file is waited
// for at a time, so a slow file holds back the ones behind it; their notifications wait in the
// kernel's inotify queue meanwhile, and so do they while a full page queue holds the thread
// back. When the kernel's queue overflows (fs.inotify.max_queued_events) it drops
// notifications and says so: the thread logs "folder watcher error: ..." and then takes the
// page files in the folder that it has not met yet, by their status-change time, leaving alone
// those that were already there at start() and have not changed since. When the thread ends
// it closes the producer end of the queue.
//
// A page is taken only once under any name: a taken file renamed in the folder (the same
// device, inode, size and modification time) is not taken again. The old name of a rename is
// not waited for, and a file that goes away while it is waited for (a camera's temporary name)
// is let go at once, its name free for a later file.
//
// What the operator must hear of goes to the WatcherHooks, called on the watcher's thread: a
// page file given up (never complete within the limit, or unreadable), and the watch folder
// going away (removed, moved or unmounted), after which the watcher has stopped by itself.
//
// The thread shares its state (running flag, inotify and wake-up descriptors, seen-path set,
// queue) with the FolderWatcher through a std::shared_ptr, so the object may be destroyed while
// the thread is still finishing a file. stop() and the destructor never block; join_for() is
// the one call that waits for the thread. The thread touches no other state of the station.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "capture/page_queue.h"
#include "core/result.h"

namespace qv {

// True when the extension, ASCII lower-cased, is jpg, jpeg, png, tif, tiff or bmp. A name
// without an extension is refused, and so is a dot-file such as ".jpg" (its whole name is the
// stem) or an extension that is not valid UTF-8.
bool is_page_image(const std::filesystem::path& path);

enum class Readiness { kReady, kNotReady, kError, kGone };

// The longest wait_until_ready() waits for one file.
inline constexpr std::chrono::milliseconds kReadinessLimit{8000};

// Waits until the file at `path` is complete, checking every 60 ms for at most 8000 ms:
// kReady once it is a regular file (a symbolic link is not) of at least 17 bytes whose size has
// not changed for 250 ms and, opened, holds at least 16 bytes and, for .jpg and .jpeg, starts
// with FF D8 and ends with FF D9; other image kinds are not read at all. kNotReady when the
// 8000 ms run out first; kError when the file cannot be opened, measured or read at the end;
// kGone as soon as an entry that was there has no longer the name (removed or renamed).
Readiness wait_until_ready(const std::filesystem::path& path);

// Where the watcher's thread reports what the operator should hear of. Either may be empty.
struct WatcherHooks {
  // A page file that was not taken: kNotReady or kError from wait_until_ready().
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
  // Stops the watcher; a thread still finishing its file is left to end on its own.
  ~FolderWatcher();

  // Clears the running flag and wakes the thread; does not wait for it. The thread ends within
  // 250 ms when it is idle, or once it has finished the notification in hand (a file wait can
  // take 8000 ms); a file of that notification that becomes ready is still queued, nothing
  // newer is. Calling it again changes nothing.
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
