#include "capture/folder_watcher.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/guarded.h"
#include "core/ids.h"

namespace qv {
namespace {

constexpr int kNotificationWaitMs = 250;
// Created or modified entries, and the new name of a rename. The old name of a rename is gone
// and is not waited for.
constexpr std::uint32_t kCountingEvents = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO;
// The writer is done with the file, or a file was renamed in (a rename of a complete file
// reports no close in this folder): the final check is tried at once.
constexpr std::uint32_t kCompleteEvents = IN_CLOSE_WRITE | IN_MOVED_TO;
// The watch folder itself removed, renamed or moved, or its file system unmounted (the kernel
// then ends the watch with IN_IGNORED).
constexpr std::uint32_t kFolderGoneEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

std::string errno_text(int err) {
  return std::system_category().message(err);
}

struct PageFile {
  std::string name;
  struct stat status;
};

// The regular page files directly in `dir`; an unreadable folder gives none.
std::vector<PageFile> page_files_in(const std::filesystem::path& dir) {
  std::vector<PageFile> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path& path = it->path();
    struct stat st {};
    if (!is_page_image(path) || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back({path.filename().string(), st});
  }
  return files;
}

// The same file with the same content as far as its metadata tells: not replaced, rewritten or
// resized in between.
bool unchanged(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// A taken file as a rename keeps it: device, inode, size and modification time. Size and time
// keep a new file that reuses the inode of a deleted page from passing for it.
using FileKey = std::tuple<dev_t, ino_t, off_t, std::int64_t, long>;

FileKey file_key(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// A page file met and not done with yet: waited for (`wait` set) or waiting for a place.
struct PendingFile {
  std::filesystem::path path;
  bool check_at_once;  // closed by its writer or renamed in since its last final check
  std::optional<FileReadiness> wait;
  bool ready = false;  // complete, waiting for the files before it to be done with
};

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

struct FolderWatcher::State {
  State(std::filesystem::path d, std::shared_ptr<PageQueue> q, WatcherHooks h, UniqueFd n,
        UniqueFd w, std::unordered_map<std::string, struct stat> p)
      : dir(std::move(d)),
        queue(std::move(q)),
        hooks(std::move(h)),
        inotify(std::move(n)),
        wake(std::move(w)),
        present_at_start(std::move(p)) {}

  const std::filesystem::path dir;
  const std::shared_ptr<PageQueue> queue;
  const WatcherHooks hooks;
  const UniqueFd inotify;
  const UniqueFd wake;  // eventfd written by stop()
  // Page files that were in the folder once the watch was in place, as they were then. A
  // rescan leaves them alone unless they have changed since.
  const std::unordered_map<std::string, struct stat> present_at_start;  // by file name
  std::atomic<bool> running{true};
  Guarded<std::unordered_set<std::string>> seen_paths;
  std::set<FileKey> taken_files;  // the thread's own
  std::list<PendingFile> pending;  // the thread's own, in the order the names appeared

  std::mutex done_mutex;
  std::condition_variable done_changed;
  bool done = false;
};

namespace {

using State = FolderWatcher::State;

enum class Before { kNew, kTaken, kGone };

// What the entry is before any wait: a page already taken under another name, or already
// renamed or removed (a camera's temporary name), or a file to wait for.
Before look_before_waiting(const State& s, const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Before::kGone : Before::kNew;
  return s.taken_files.contains(file_key(st)) ? Before::kTaken : Before::kNew;
}

// Notes the page file of a notification: a name met for the first time joins the pending
// files; a close or a rename-in (`closed`) asks for the final check at once.
void note_file(State& s, const std::filesystem::path& path, bool closed) {
  if (!is_page_image(path)) return;
  if (s.seen_paths.lock()->insert(path.string()).second) {
    s.pending.push_back({path, closed, std::nullopt});
    return;
  }
  if (!closed) return;
  const auto it = std::find_if(s.pending.begin(), s.pending.end(),
                               [&path](const PendingFile& file) { return file.path == path; });
  if (it != s.pending.end()) it->check_at_once = true;
}

// Starts waiting for a pending file; false when it is let go instead.
bool start_waiting(State& s, PendingFile& file) {
  switch (look_before_waiting(s, file.path)) {
    case Before::kTaken:
      spdlog::info("{} is a page already taken, renamed; not taken again", file.path.string());
      return false;
    case Before::kGone:
      s.seen_paths.lock()->erase(file.path.string());
      return false;
    case Before::kNew:
      break;
  }
  file.wait.emplace(file.path, FileReadiness::Clock::now(), /*existed=*/true);
  return true;
}

// The final check when one was asked for, then the size rule's look when it is due.
std::optional<Readiness> step(PendingFile& file) {
  if (std::exchange(file.check_at_once, false) && file.wait->complete_now()) {
    return Readiness::kReady;
  }
  const auto now = FileReadiness::Clock::now();
  if (now < file.wait->next_look()) return std::nullopt;
  return file.wait->look(now);
}

// A file that is not taken: a gone name is free for a later file (the new name of a rename
// has its own notification); a file given up is reported and its name stays taken.
void let_go(State& s, const PendingFile& file, Readiness why) {
  if (why == Readiness::kGone) {
    s.seen_paths.lock()->erase(file.path.string());
  } else if (s.hooks.file_given_up) {
    s.hooks.file_given_up(file.path, why);
  }
}

// Queues a ready file whose turn has come, waiting while the queue is full.
void take(State& s, const PendingFile& file) {
  struct stat st {};
  if (::lstat(file.path.c_str(), &st) != 0) {
    // Renamed or removed while it waited for its turn.
    if (errno == ENOENT) return let_go(s, file, Readiness::kGone);
  } else if (!s.taken_files.insert(file_key(st)).second) {
    // Renamed while it was waited for, onto a name that was already taken: the same page.
    return;
  }
  // A false return means the page handler is gone: the entry is dropped.
  (void)s.queue->push(CapturedFile{file.path.string(), now_rfc3339()});
}

// Moves the pending files on as far as they go now, oldest first: starts waiting for them
// while fewer than kFilesWaitedAtOnce are waited for (unless `start_more` is false), steps
// each, lets go of the gone and the given up at once, and queues the ready ones from the front.
void advance(State& s, bool start_more) {
  std::size_t waited = 0;
  for (auto it = s.pending.begin(); it != s.pending.end() && waited < kFilesWaitedAtOnce;) {
    PendingFile& file = *it;
    if (!file.wait) {
      if (!start_more) break;  // the rest are not waited for either
      if (!start_waiting(s, file)) {
        it = s.pending.erase(it);
        continue;
      }
    }
    if (!file.ready) {
      if (const std::optional<Readiness> readiness = step(file)) {
        if (*readiness != Readiness::kReady) {
          let_go(s, file, *readiness);
          it = s.pending.erase(it);
          continue;
        }
        file.ready = true;
      }
    }
    if (file.ready && it == s.pending.begin()) {
      take(s, file);
      it = s.pending.erase(it);
      continue;
    }
    ++waited;
    ++it;
  }
}

// Milliseconds until the next look is due at one of the files waited for.
int next_look_in(const State& s) {
  auto due = FileReadiness::Clock::time_point::max();
  for (const PendingFile& file : s.pending) {
    if (!file.wait) break;  // files are waited for from the front
    if (!file.ready) due = std::min(due, file.wait->next_look());
  }
  if (due == FileReadiness::Clock::time_point::max()) return kNotificationWaitMs;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - FileReadiness::Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, kNotificationWaitMs));
}

// The folder was removed, moved or unmounted: nothing more can arrive through this watch.
void folder_gone(State& s) {
  spdlog::warn("folder watcher error: watch folder {} is gone; watching stopped", s.dir.string());
  // Told only while running: after stop() nobody is watching this folder any more.
  if (s.running.exchange(false) && s.hooks.folder_gone) s.hooks.folder_gone();
  s.pending.clear();
}

// After the kernel dropped notifications: adds the page files in the folder that this watcher
// has not met yet to the pending files, oldest status change first (a write or a rename into
// the folder sets it), name next. Files that were there at the start and are unchanged stay
// untaken, as they would without the overflow. Whether their writers closed them is not known,
// so the size rule decides.
void note_missed_files(State& s) {
  std::vector<PageFile> missed = page_files_in(s.dir);
  std::erase_if(missed, [&s](const PageFile& file) {
    const auto old = s.present_at_start.find(file.name);
    return (old != s.present_at_start.end() && unchanged(old->second, file.status)) ||
           s.seen_paths.lock()->contains((s.dir / file.name).string());
  });
  std::sort(missed.begin(), missed.end(), [](const PageFile& a, const PageFile& b) {
    const std::timespec& ta = a.status.st_ctim;
    const std::timespec& tb = b.status.st_ctim;
    return std::tie(ta.tv_sec, ta.tv_nsec, a.name) < std::tie(tb.tv_sec, tb.tv_nsec, b.name);
  });
  for (const PageFile& file : missed) note_file(s, s.dir / file.name, /*closed=*/false);
}

void handle_event(State& s, const inotify_event& event) {
  if (event.mask & IN_Q_OVERFLOW) {
    spdlog::error("folder watcher error: {}",
                  "notification queue overflowed, events were lost; looking for missed files");
    note_missed_files(s);
    return;
  }
  if (event.mask & kFolderGoneEvents) {
    folder_gone(s);
    return;
  }
  if (event.len == 0 || (event.mask & IN_ISDIR) || !(event.mask & kCountingEvents)) return;
  note_file(s, s.dir / event.name, (event.mask & kCompleteEvents) != 0);
}

// Reads the notifications at hand and moves the pending files on after each.
void read_notifications(State& s) {
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  const ssize_t len = ::read(s.inotify.get(), buffer, sizeof buffer);
  if (len < 0) {
    if (errno != EAGAIN && errno != EINTR) {
      spdlog::error("folder watcher error: {}", errno_text(errno));
    }
    return;
  }
  for (const char* p = buffer; p < buffer + len;) {
    const auto* event = reinterpret_cast<const inotify_event*>(p);
    p += sizeof(inotify_event) + event->len;
    // Checked before each event: once stopped, only the event in hand is finished.
    if (!s.running.load()) return;
    handle_event(s, *event);
    advance(s, /*start_more=*/true);
  }
}

// Returns once the running flag is found false and the files already waited for are done
// with, or when waiting itself fails.
void watch_loop(State& s) {
  for (;;) {
    const bool running = s.running.load();
    if (!running) {
      std::erase_if(s.pending, [](const PendingFile& file) { return !file.wait; });
      if (s.pending.empty()) return;
    }
    // Past kMostFilesPending names the notifications wait in the kernel's queue.
    const bool reading = running && s.pending.size() < kMostFilesPending;
    pollfd fds[2] = {{reading ? s.inotify.get() : -1, POLLIN, 0},
                     {running ? s.wake.get() : -1, POLLIN, 0}};
    if (::poll(fds, 2, next_look_in(s)) < 0) {
      if (errno == EINTR) continue;
      spdlog::error("folder watcher error: {}", errno_text(errno));
      return;
    }
    if (fds[0].revents & POLLIN) read_notifications(s);
    advance(s, /*start_more=*/s.running.load());
  }
}

void thread_main(const std::shared_ptr<State>& state) {
  pthread_setname_np(pthread_self(), "folder_watcher");
  watch_loop(*state);
  state->queue->close_producer();
  {
    std::lock_guard lock(state->done_mutex);
    state->done = true;
  }
  state->done_changed.notify_all();
}

}  // namespace

Result<std::unique_ptr<FolderWatcher>> FolderWatcher::start(const std::filesystem::path& watch_dir,
                                                            std::shared_ptr<PageQueue> queue,
                                                            WatcherHooks hooks) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::status(watch_dir, ec))) {
    ec.clear();
    std::filesystem::create_directories(watch_dir, ec);
    if (ec) return Error("failed to create watch dir " + watch_dir.string(), ec.message());
  }

  UniqueFd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (inotify.get() < 0) return Error(errno_text(errno));
  if (::inotify_add_watch(inotify.get(), watch_dir.c_str(),
                          kCountingEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0) {
    return Error(errno_text(errno) + ": " + watch_dir.string());
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return Error(errno_text(errno));
  // Listed after the watch is in place, so no file slips between the two.
  std::unordered_map<std::string, struct stat> present;
  for (PageFile& file : page_files_in(watch_dir)) {
    present.emplace(std::move(file.name), file.status);
  }

  auto state = std::make_shared<State>(watch_dir, std::move(queue), std::move(hooks),
                                       std::move(inotify), std::move(wake), std::move(present));
  std::thread thread;
  try {
    thread = std::thread([state] { thread_main(state); });
  } catch (const std::system_error& e) {
    return Error("failed to start the folder_watcher thread", e.what());
  }
  return std::make_unique<FolderWatcher>(Passkey{}, std::move(state), std::move(thread));
}

FolderWatcher::FolderWatcher(Passkey, std::shared_ptr<State> state, std::thread thread)
    : state_(std::move(state)), thread_(std::move(thread)) {}

FolderWatcher::~FolderWatcher() {
  stop();
  if (!join_for(std::chrono::milliseconds(0))) {
    std::lock_guard lock(thread_mutex_);
    if (thread_.joinable()) thread_.detach();
  }
}

void FolderWatcher::stop() {
  state_->running.store(false);
  const std::uint64_t one = 1;
  // Never blocks: the eventfd is non-blocking, and a full counter already wakes the thread.
  (void)!::write(state_->wake.get(), &one, sizeof one);
}

bool FolderWatcher::running() const {
  return state_->running.load();
}

bool FolderWatcher::join_for(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lock(state_->done_mutex);
    if (!state_->done_changed.wait_for(lock, timeout, [this] { return state_->done; })) {
      return false;
    }
  }
  std::lock_guard lock(thread_mutex_);
  if (thread_.joinable()) thread_.join();
  return true;
}

}  // namespace qv
