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

void take_path(State& s, const std::filesystem::path& path) {
  if (!is_page_image(path)) return;
  {
    const auto seen = s.seen_paths.lock();
    if (!seen->insert(path.string()).second) return;
  }
  switch (look_before_waiting(s, path)) {
    case Before::kTaken:
      spdlog::info("{} is a page already taken, renamed; not taken again", path.string());
      return;
    case Before::kGone:
      s.seen_paths.lock()->erase(path.string());
      return;
    case Before::kNew:
      break;
  }
  switch (const Readiness readiness = wait_until_ready(path)) {
    case Readiness::kReady:
      break;
    case Readiness::kGone:
      // Renamed or removed before it was complete: the new name has its own notification,
      // and a file saved under this name again is a new file.
      s.seen_paths.lock()->erase(path.string());
      return;
    case Readiness::kNotReady:
    case Readiness::kError:
      if (s.hooks.file_given_up) s.hooks.file_given_up(path, readiness);
      return;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // Renamed while it was waited for, onto a name that was already taken: the same page.
    if (!s.taken_files.insert(file_key(st)).second) return;
  }
  // A false return means the page handler is gone: the entry is dropped.
  (void)s.queue->push(CapturedFile{path.string(), now_rfc3339()});
}

// The folder was removed, moved or unmounted: nothing more can arrive through this watch.
void folder_gone(State& s) {
  spdlog::warn("folder watcher error: watch folder {} is gone; watching stopped", s.dir.string());
  // Told only while running: after stop() nobody is watching this folder any more.
  if (s.running.exchange(false) && s.hooks.folder_gone) s.hooks.folder_gone();
}

// After the kernel dropped notifications: takes the page files in the folder that this watcher
// has not taken or given up yet, oldest status change first (a write or a rename into the
// folder sets it), name next. Files that were there at the start and are unchanged stay
// untaken, as they would without the overflow.
void take_missed_files(State& s) {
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
  for (const PageFile& file : missed) {
    if (!s.running.load()) return;
    take_path(s, s.dir / file.name);
  }
}

void handle_event(State& s, const inotify_event& event) {
  if (event.mask & IN_Q_OVERFLOW) {
    spdlog::error("folder watcher error: {}",
                  "notification queue overflowed, events were lost; looking for missed files");
    take_missed_files(s);
    return;
  }
  if (event.mask & kFolderGoneEvents) {
    folder_gone(s);
    return;
  }
  if (event.len == 0 || (event.mask & IN_ISDIR) || !(event.mask & kCountingEvents)) return;
  take_path(s, s.dir / event.name);
}

// Returns when the running flag is found false, or when waiting itself fails.
void watch_loop(State& s) {
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  while (s.running.load()) {
    pollfd fds[2] = {{s.inotify.get(), POLLIN, 0}, {s.wake.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, kNotificationWaitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      spdlog::error("folder watcher error: {}", errno_text(errno));
      return;
    }
    if (!(fds[0].revents & POLLIN)) continue;
    const ssize_t len = ::read(s.inotify.get(), buffer, sizeof buffer);
    if (len < 0) {
      if (errno != EAGAIN && errno != EINTR) {
        spdlog::error("folder watcher error: {}", errno_text(errno));
      }
      continue;
    }
    for (const char* p = buffer; p < buffer + len;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      p += sizeof(inotify_event) + event->len;
      // Checked before each event: once stopped, only the event in hand is finished.
      if (!s.running.load()) return;
      handle_event(s, *event);
    }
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
