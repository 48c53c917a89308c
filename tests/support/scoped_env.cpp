/*
 * Saves PATH and TMPDIR on construction and puts them back on destruction, so nested objects must
 * end in reverse order.
 */
#include "support/scoped_env.h"

#include <cstdlib>

namespace qv::test {

ScopedEnv::ScopedEnv(const std::filesystem::path& path_first, const std::filesystem::path& tmp)
    : old_path_(std::getenv("PATH")) {
  if (const char* tmpdir = std::getenv("TMPDIR")) old_tmp_ = tmpdir;
  setenv("PATH", (path_first.string() + ":" + old_path_).c_str(), 1);
  setenv("TMPDIR", tmp.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  setenv("PATH", old_path_.c_str(), 1);
  if (old_tmp_) {
    setenv("TMPDIR", old_tmp_->c_str(), 1);
  } else {
    // An empty TMPDIR would differ from the absent one found at the start.
    unsetenv("TMPDIR");
  }
}

}  // namespace qv::test
