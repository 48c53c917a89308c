/*
 * Reads and writes whole files as bytes, and copies page images so that each copy differs in
 * content while its picture data stays the same. The copy gets a unique comment, placed where the
 * PNG or JPEG format allows one.
 */
#include "support/files.h"

#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qv::test {

namespace {

// Most significant byte first, as PNG stores numbers: 17 becomes 00 00 00 11 in hex.
std::string big_endian32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

}  // namespace

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

void copy_page_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  static std::atomic<unsigned> copies{0};
  // The process id separates parallel test processes, the atomic counter the copies within one.
  const std::string text = "copy " + std::to_string(::getpid()) + "-" + std::to_string(++copies);
  std::string bytes = read_bytes(from);
  constexpr std::string_view kPng = "\x89PNG\r\n\x1a\n";
  if (bytes.starts_with(kPng)) {
    // A tEXt chunk right after IHDR (signature 8 bytes, IHDR 25).
    const std::string body = "tEXtComment" + std::string(1, '\0') + text;
    // The checksum covers chunk type and data, but not the length field.
    const auto crc =
        ::crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    // The length leaves out the 4 type bytes: for "copy 42-1" the body has 4 + 7 + 1 + 9 = 21
    // bytes and the length is 17.
    bytes.insert(8 + 25, big_endian32(static_cast<std::uint32_t>(body.size() - 4)) + body +
                             big_endian32(static_cast<std::uint32_t>(crc)));
  } else if (bytes.starts_with("\xFF\xD8")) {
    // A comment segment right after the start marker.
    const std::size_t length = text.size() + 2;
    bytes.insert(2, std::string{'\xFF', '\xFE', static_cast<char>(length >> 8),
                                static_cast<char>(length & 0xff)} +
                        text);
  } else {
    throw std::runtime_error("copy_page_file: neither PNG nor JPEG: " + from.string());
  }
  write_bytes(to, bytes);
}

}  // namespace qv::test
