/*
 * Makes and removes tmpfs mounts through direct system calls. enter_private_mounts() has to
 * succeed before the other two are used, or their mounts would show in the namespace this process
 * shares with others.
 */
#include "support/private_mounts.h"

#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace qv::test {

std::string enter_private_mounts() {
  // The static keeps the first outcome, a failure included, so later calls return it without
  // another try.
  static const std::string why_not = []() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    // Without this the mounts made here would travel back to the machine's namespace.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("making / private: ") + std::strerror(errno);
    }
    return {};
  }();
  return why_not;
}

void mount_small_fs(const std::filesystem::path& dir, std::size_t bytes, bool read_only) {
  std::filesystem::create_directories(dir);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  const unsigned long flags = read_only ? MS_RDONLY : 0;
  // ASSERT returns from this function only; the calling test runs on unless it checks for a fatal
  // failure.
  ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", flags, options.c_str()), 0)
      << "mount " << dir << ": " << std::strerror(errno);
}

void unmount(const std::filesystem::path& dir) {
  ASSERT_EQ(::umount2(dir.c_str(), MNT_DETACH), 0) << "umount " << dir << ": " << std::strerror(errno);
}

}  // namespace qv::test
