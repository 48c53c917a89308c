// BookletFile: what the writers report about the booklet file they wrote.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/result.h"

namespace qv {

struct BookletFile {
  std::filesystem::path path;
  std::string sha256;  // of the exact bytes written, 64 lower-case hexadecimal characters
  std::uint64_t size = 0;
};

// Called with what a booklet write is about to write, before anything is written (see
// store_booklet_file in pdf_writer.h); a failure ends the write.
using BeforeBookletWrite = std::function<Result<void>(const BookletFile&)>;

}  // namespace qv
