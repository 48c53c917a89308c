#include "capture/readiness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kPollInterval{60};
constexpr milliseconds kStablePeriod{250};
constexpr off_t kSmallestPolledSize = 17;
constexpr off_t kSmallestOpenedSize = 16;

// The extension without its dot, ASCII lower-cased; empty when there is none.
std::string lower_extension(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

bool is_jpeg(const std::filesystem::path& path) {
  const std::string ext = lower_extension(path);
  return ext == "jpg" || ext == "jpeg";
}

class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)) {}
  ~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Reads exactly two bytes at the current offset.
  std::optional<std::array<std::uint8_t, 2>> read_two() const {
    std::array<std::uint8_t, 2> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd_, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      got += static_cast<std::size_t>(n);
    }
    return bytes;
  }

 private:
  int fd_;
};

enum class FinalCheck { kReady, kKeepPolling, kError };

// Opens the file (other writers and deleters are not hindered on this platform) and looks at
// its size and, for a JPEG, the two bytes at each end.
FinalCheck final_check(const std::filesystem::path& path) {
  const ReadOnlyFile file(path);
  if (!file.is_open()) return FinalCheck::kError;
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return FinalCheck::kError;
  if (!S_ISREG(st.st_mode) || st.st_size < kSmallestOpenedSize) return FinalCheck::kKeepPolling;
  if (!is_jpeg(path)) return FinalCheck::kReady;

  const auto start = file.read_two();
  if (!start) return FinalCheck::kError;
  if ((*start)[0] != 0xFF || (*start)[1] != 0xD8) return FinalCheck::kKeepPolling;
  if (::lseek(file.fd(), -2, SEEK_END) < 0) return FinalCheck::kError;
  const auto end = file.read_two();
  if (!end) return FinalCheck::kError;
  return ((*end)[0] == 0xFF && (*end)[1] == 0xD9) ? FinalCheck::kReady : FinalCheck::kKeepPolling;
}

}  // namespace

bool is_page_image(const std::filesystem::path& path) {
  // Every accepted extension is ASCII, and ASCII lower-casing never turns a byte of a
  // multi-byte (or malformed) sequence into ASCII, so an extension that is not valid UTF-8
  // can never match.
  const std::string ext = lower_extension(path);
  return ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "tif" || ext == "tiff" ||
         ext == "bmp";
}

FileReadiness::FileReadiness(std::filesystem::path path, Clock::time_point began, bool existed)
    : path_(std::move(path)), began_(began), next_look_(began), existed_(existed) {}

bool FileReadiness::complete_now() const {
  return final_check(path_) == FinalCheck::kReady;
}

std::optional<Readiness> FileReadiness::look(Clock::time_point now) {
  if (now - began_ >= kReadinessLimit) return Readiness::kNotReady;
  next_look_ = now + kPollInterval;
  struct stat st {};
  const bool measured = ::lstat(path_.c_str(), &st) == 0;
  // Gone after it was there: removed or renamed. One not there yet may still come.
  if (!measured && existed_ && (errno == ENOENT || errno == ENOTDIR)) return Readiness::kGone;
  existed_ = existed_ || measured;
  if (!measured || !S_ISREG(st.st_mode) || st.st_size < kSmallestPolledSize) {
    size_since_.reset();
  } else if (!size_since_ || size_since_->first != st.st_size) {
    size_since_.emplace(st.st_size, now);
  } else if (now - size_since_->second >= kStablePeriod) {
    switch (final_check(path_)) {
      case FinalCheck::kReady:
        return Readiness::kReady;
      case FinalCheck::kError:
        return Readiness::kError;
      case FinalCheck::kKeepPolling:
        break;
    }
  }
  return std::nullopt;
}

Readiness wait_until_ready(const std::filesystem::path& path) {
  FileReadiness file(path, Clock::now());
  // Ends at the latest with the look after kReadinessLimit.
  for (;;) {
    if (const std::optional<Readiness> readiness = file.look(Clock::now())) return *readiness;
    std::this_thread::sleep_until(file.next_look());
  }
}

}  // namespace qv
