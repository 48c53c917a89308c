// A tmpfs of a test's own, for the places a station cannot write to or that go away: a small
// file system that fills up, a read-only one, one unmounted under the station's feet.
//
// Mounting needs root (as the suites run here and in CI); where it is refused, mounted() is
// false and error() says why, and the test skips that case with the reason.
#pragma once

#include <filesystem>
#include <string>

namespace qv::test {

class TmpfsMount {
 public:
  // Mounts a tmpfs with `options` (for example "size=2048k" or "size=256k,ro") on `dir`,
  // made if missing, for the life of the object.
  TmpfsMount(const std::filesystem::path& dir, const std::string& options);
  ~TmpfsMount();  // unmount()
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

  // Unmounts at once, even while the folder is in use (a lazy unmount). Idempotent.
  void unmount();

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace qv::test
