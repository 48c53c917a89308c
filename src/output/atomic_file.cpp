#include "output/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/ids.h"

namespace qv {

namespace {

std::string errno_text() { return std::strerror(errno); }

constexpr std::string_view kTempPrefix = ".qv-";
constexpr std::string_view kTempSuffix = ".tmp";

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(errno_text());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                   std::filesystem::perms mode) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  // A short name of its own, so a long target name does not push it past the name limit.
  const std::filesystem::path tmp =
      dir / (std::string(kTempPrefix) + new_id() + std::string(kTempSuffix));
  const int fd =
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Error(errno_text());
  // Held until the file has its final name: remove_interrupted_writes() in another station
  // that shares the folder leaves a locked temporary file alone.
  ::flock(fd, LOCK_EX | LOCK_NB);

  auto fail = [&](std::string why) -> Result<void> {
    ::unlink(tmp.c_str());
    ::close(fd);
    return Error(std::move(why));
  };
  if (auto r = write_all(fd, bytes); !r) return fail(r.error().message);
  if (::fsync(fd) != 0) return fail(errno_text());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno_text());
  if (::close(fd) != 0) return Error(errno_text());
  // The rename itself reaches the disk only once the folder is flushed.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::size_t remove_interrupted_writes(const std::filesystem::path& dir) {
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The writer's names: the prefix, a 36-character id, the suffix.
    if (name.size() != kTempPrefix.size() + 36 + kTempSuffix.size() ||
        !name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) {
      continue;
    }
    std::error_code file_ec;
    if (!it->is_regular_file(file_ec)) continue;
    // A file still locked is being written by a live process; the lock is kept while
    // unlinking so that no writer can take the name in between.
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlink(it->path().c_str()) == 0) ++removed;
    ::close(fd);
  }
  return removed;
}

}  // namespace qv
