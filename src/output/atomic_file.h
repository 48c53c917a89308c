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

// SHA-256 of `bytes` as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

}  // namespace qv
