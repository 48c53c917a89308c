/*
 * Builds a named folder and hands later callers the finished one. A lock file beside it makes
 * callers take turns, the folder's own existence marks the work as done, and a draft is renamed
 * into place only after the maker succeeds.
 */
#include "support/shared_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qv::test {

namespace fs = std::filesystem;

namespace {

// An exclusive flock on a file, held for the object's life.
class FileLock {
 public:
  explicit FileLock(const fs::path& file) {
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) {
      const std::string cause = std::strerror(errno);
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("cannot lock " + file.string() + ": " + cause);
    }
  }
  ~FileLock() { ::close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

fs::path shared_fixture(const std::string& name, const std::function<void(const fs::path&)>& make) {
  const fs::path root = QV_SHARED_FIXTURES;
  const fs::path dir = root / name;
  fs::create_directories(root);
  // Taken before the existence check, so a caller that waited here finds the folder the previous
  // holder finished and returns it.
  FileLock lock(root / (name + ".lock"));
  if (fs::is_directory(dir)) return dir;

  // A process that died while making leaves its draft behind; the lock ensures no other caller is
  // still filling it.
  const fs::path draft = root / (name + ".making");
  fs::remove_all(draft);
  fs::create_directories(draft);
  // The makers' own helpers report through gtest assertions rather than by throwing.
  std::string failure;
  try {
    make(draft);
    if (::testing::Test::HasFailure()) failure = "a tool it ran failed (see above)";
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    fs::remove_all(draft);
    throw std::runtime_error("making the test material " + name + " failed: " + failure);
  }
  fs::rename(draft, dir);
  return dir;
}

}  // namespace qv::test
