// Reading a whole file into memory.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"

namespace qv {

// The file's bytes, or the system's reason (for example "No such file or directory").
Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace qv
