// Files for the folder watcher tests: writing page files in pieces, JPEG-shaped bytes, and a
// probe that notices when some other code reads a file.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace qv::test {

// FF D8, `filler` bytes of 0x11, then FF D9 unless `with_end_marker` is false. Not a
// decodable image: only the markers matter to the watcher.
std::string jpeg_bytes(std::size_t filler, bool with_end_marker = true);
// `size` bytes of 0x22, standing in for any other image kind.
std::string filler_bytes(std::size_t size);

// Creates or truncates the file and writes `bytes`, or appends them.
void write_file(const std::filesystem::path& path, const std::string& bytes);
void append_file(const std::filesystem::path& path, const std::string& bytes);

// Watches one folder for reads (IN_ACCESS) of its files by anyone, this process included.
// The tests write files without reading them, so a read is the watcher checking content.
class WatchReadProbe {
 public:
  explicit WatchReadProbe(const std::filesystem::path& dir);
  ~WatchReadProbe();
  WatchReadProbe(const WatchReadProbe&) = delete;
  WatchReadProbe& operator=(const WatchReadProbe&) = delete;

  // True once a read of `name` has been seen since the probe was made, false after `timeout`.
  bool wait_for_read(const std::string& name, std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
};

}  // namespace qv::test
