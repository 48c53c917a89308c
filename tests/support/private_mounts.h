// Mounts of a test's own: small or read-only file systems made with tmpfs in a mount
// namespace that only this test process (and the threads it starts later) sees.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace qv::test {

// Moves this process into a mount namespace of its own, once. Only possible while the
// process has a single thread, so call it before anything starts threads. Empty on success,
// otherwise why not (the test skips).
std::string enter_private_mounts();

// Mounts a tmpfs of `bytes` (rounded up to whole pages by the kernel) on `dir`, made if
// missing; read-only when asked. Fails the test when it cannot.
void mount_small_fs(const std::filesystem::path& dir, std::size_t bytes, bool read_only = false);

// Unmounts `dir` at once, even while it is in use (a lazy unmount).
void unmount(const std::filesystem::path& dir);

}  // namespace qv::test
