/*
 * Mounts a tmpfs on a folder and detaches it again. A refused mount is kept as error text, not
 * thrown, and a flag makes repeated unmounts harmless.
 */
#include "support/tmpfs_mount.h"

#include "support/process.h"

namespace qv::test {

TmpfsMount::TmpfsMount(const std::filesystem::path& dir, const std::string& options) : dir_(dir) {
  std::filesystem::create_directories(dir);
  auto mounted =
      run("/bin/mount", ProcessOptions({"-t", "tmpfs", "-o", options, "tmpfs", dir.string()}));
  if (mounted.exit_code == 0) {
    mounted_ = true;
  } else {
    error_ =
        "mount -t tmpfs refused (exit " + std::to_string(mounted.exit_code) + "): " + mounted.err;
  }
}

TmpfsMount::~TmpfsMount() {
  unmount();
}

void TmpfsMount::unmount() {
  // The lazy option detaches even while files are open.
  if (mounted_) run("/bin/umount", ProcessOptions({"-l", dir_.string()}));
  mounted_ = false;
}

}  // namespace qv::test
