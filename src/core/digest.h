// Content digests: how a booklet file is identified in the store and how the folder watcher
// knows a page it has already taken.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// SHA-256 of `bytes` as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

}  // namespace qv
