/*
 * Writes test files with plain system calls and streams, and turns failed or short writes into
 * exceptions so that a broken setup cannot pass for watcher behaviour. Whole-file writes and
 * appends share one helper and close the file before returning, while OpenFile keeps its
 * descriptor open between writes. The read probe collects inotify events from its construction on,
 * so it has to exist before the read it is meant to notice.
 */
#include "support/watch_files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace qv::test {
namespace {

void write_mode(const std::filesystem::path& path, const std::string& bytes,
                std::ios::openmode mode) {
  std::ofstream out(path, std::ios::binary | mode);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the stream's buffer, so the check comes after it: an error such as a full disk
  // may only show here.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

std::string jpeg_bytes(std::size_t filler, bool with_end_marker) {
  // For example, a filler of 3 gives 7 bytes with the end marker and 5 without.
  std::string bytes = "\xFF\xD8" + std::string(filler, '\x11');
  if (with_end_marker) bytes += "\xFF\xD9";
  return bytes;
}

std::string filler_bytes(std::size_t size) {
  return std::string(size, '\x22');
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  write_mode(path, bytes, std::ios::trunc);
}

void append_file(const std::filesystem::path& path, const std::string& bytes) {
  write_mode(path, bytes, std::ios::app);
}

void write_at(const std::filesystem::path& path, std::size_t offset, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  // Without O_CREAT a missing file fails at open; a short write counts as a failure too.
  const bool written =
      fd >= 0 && pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                     static_cast<ssize_t>(bytes.size());
  if (fd >= 0) close(fd);
  if (!written) throw std::runtime_error("cannot write into " + path.string());
}

OpenFile::OpenFile(const std::filesystem::path& path)
    : fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
  if (fd_ < 0) throw std::runtime_error("cannot open " + path.string());
}

OpenFile::~OpenFile() {
  close();
}

void OpenFile::write(const std::string& bytes) {
  if (fd_ < 0 || ::write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("cannot write an open file");
  }
}

void OpenFile::close() {
  // The descriptor becomes -1 as it is closed, so a second close() or the destructor does nothing
  // and cannot close a reused number.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

WatchReadProbe::WatchReadProbe(const std::filesystem::path& dir)
    : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
  if (fd_ < 0 || inotify_add_watch(fd_, dir.c_str(), IN_ACCESS) < 0) {
    throw std::runtime_error("cannot watch reads in " + dir.string());
  }
}

WatchReadProbe::~WatchReadProbe() {
  if (fd_ >= 0) close(fd_);
}

bool WatchReadProbe::wait_for_read(const std::string& name, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  for (;;) {
    // Rounds down to whole milliseconds: with 0.4 ms left the wait ends. poll never gets a
    // negative timeout, which would block without limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the deadline decides.
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t len = read(fd_, buffer, sizeof buffer);
    for (const char* p = buffer; len > 0 && p < buffer + len;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      // Events vary in size: len counts the name with its padding, and is 0 for an event on the
      // folder itself.
      p += sizeof(inotify_event) + event->len;
      if (event->len > 0 && name == event->name) return true;
    }
  }
}

}  // namespace qv::test
