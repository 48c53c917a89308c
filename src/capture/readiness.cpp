// is_page_image and wait_until_ready, declared in folder_watcher.h.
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

#include "capture/folder_watcher.h"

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
  if (st.st_size < kSmallestOpenedSize) return FinalCheck::kKeepPolling;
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

Readiness wait_until_ready(const std::filesystem::path& path) {
  const Clock::time_point began = Clock::now();
  // The size last measured and when it was first measured at that value.
  struct Seen {
    off_t size;
    Clock::time_point since;
  };
  std::optional<Seen> seen;
  bool existed = false;

  while (Clock::now() - began < kReadinessLimit) {
    struct stat st {};
    const Clock::time_point now = Clock::now();
    const bool measured = ::lstat(path.c_str(), &st) == 0;
    // Gone after it was there: removed or renamed. One not there yet may still come.
    if (!measured && existed && (errno == ENOENT || errno == ENOTDIR)) return Readiness::kGone;
    existed = existed || measured;
    if (!measured || !S_ISREG(st.st_mode) || st.st_size < kSmallestPolledSize) {
      seen.reset();
    } else if (!seen || seen->size != st.st_size) {
      seen = Seen{st.st_size, now};
    } else if (now - seen->since >= kStablePeriod) {
      switch (final_check(path)) {
        case FinalCheck::kReady:
          return Readiness::kReady;
        case FinalCheck::kError:
          return Readiness::kError;
        case FinalCheck::kKeepPolling:
          break;
      }
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return Readiness::kNotReady;
}

}  // namespace qv
