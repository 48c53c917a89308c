// Writing a whole file so that a crash leaves either the old file or the complete new one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qv {

// Writes `bytes` to a temporary file in the same folder, flushes it to the disk, renames it
// over `path` and flushes the folder. On failure the temporary file is removed and `path` is
// untouched; the error names the system's reason. The file is created with `mode` (narrowed
// by the process's umask), so a private file is never readable by others, not even briefly.
Result<void> write_file_atomically(
    const std::filesystem::path& path, std::string_view bytes,
    std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                  std::filesystem::perms::owner_write |
                                  std::filesystem::perms::group_read |
                                  std::filesystem::perms::others_read);

// Removes the temporary files that write_file_atomically() left in `dir` when the process
// was killed before its rename; nothing else is touched. Only for when no write can be under
// way in `dir`, such as at start-up. Returns how many were removed.
std::size_t remove_interrupted_writes(const std::filesystem::path& dir);

}  // namespace qv
