// BookletFile: what the writers report about the booklet file they wrote.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace qv {

struct BookletFile {
  std::filesystem::path path;
  std::string sha256;  // of the exact bytes written, 64 lower-case hexadecimal characters
  std::uint64_t size = 0;
};

}  // namespace qv
