// Files for the folder watcher tests: writing page files in pieces or through a file held
// open, JPEG-shaped bytes, and a probe that notices when some other code reads a file.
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
// Writes `bytes` at `offset` of an existing file, keeping the rest (and, inside it, its size).
void write_at(const std::filesystem::path& path, std::size_t offset, const std::string& bytes);

// A file created (or truncated) and held open for writing, as a writer that has not finished
// holds it; the close comes with close() or when the object goes away.
class OpenFile {
 public:
  explicit OpenFile(const std::filesystem::path& path);
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  void write(const std::string& bytes);
  void close();

 private:
  int fd_ = -1;
};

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
