// Points the search path (a folder first) and the temporary folder of this process elsewhere
// while the object lives, so a stand-in program is found first and the files a test leaves
// behind are seen. Not for tests that run threads of their own meanwhile.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qv::test {

class ScopedEnv {
 public:
  ScopedEnv(const std::filesystem::path& path_first, const std::filesystem::path& tmp);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string old_path_;
  std::optional<std::string> old_tmp_;
};

}  // namespace qv::test
