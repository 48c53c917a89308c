// Whole-file reads and writes for tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qv::test {

std::string read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, std::string_view bytes);

// Copies a PNG or JPEG page to `to` with a comment of its own added, so no two copies have the
// same bytes: the station takes a page's content only once per batch, as a camera never
// delivers the same photograph twice.
void copy_page_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace qv::test
