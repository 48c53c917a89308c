// Readiness of one page file: is it a page image at all, and is it complete yet.
//
// A file is complete either when its writer reports the close (or it is renamed in) and the
// final check passes at once, or, for writers that never report a close (network shares), when
// its size has held for 250 ms and the final check passes then. The final check: a regular
// file of at least 16 bytes that, for .jpg and .jpeg, starts with FF D8 and ends with FF D9;
// other image kinds are not read at all.
//
// FileReadiness is that wait for one file taken one step at a time, so that one thread can
// wait for several files side by side; wait_until_ready() is the same wait run to its end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>

namespace qv {

// True when the extension, ASCII lower-cased, is jpg, jpeg, png, tif, tiff or bmp. A name
// without an extension is refused, and so is a dot-file such as ".jpg" (its whole name is the
// stem) or an extension that is not valid UTF-8.
bool is_page_image(const std::filesystem::path& path);

enum class Readiness { kReady, kNotReady, kError, kGone };

// The longest one file is waited for.
inline constexpr std::chrono::milliseconds kReadinessLimit{8000};

// One file's wait. Not thread-safe; each step looks at the file itself, only the time is
// given, so that a test can step the size rule through its periods without sleeping.
class FileReadiness {
 public:
  using Clock = std::chrono::steady_clock;

  // Waits for `path` from `began` on. `existed`: the file is known to have been there, so the
  // first look that misses it finds it gone instead of not there yet.
  FileReadiness(std::filesystem::path path, Clock::time_point began, bool existed = false);

  // The final check at once, for a file whose writer has closed it or that was renamed in:
  // true when it passes. When it does not (still short, a JPEG without its end, not there
  // any more, unreadable), the wait goes on as before.
  bool complete_now() const;

  // One look by the size rule at `now`: kReady once it is a regular file (a symbolic link is
  // not) of at least 17 bytes whose size has not changed for 250 ms and the final check passes;
  // kNotReady once kReadinessLimit has passed since `began`; kError when the file cannot be
  // opened, measured or read at the final check; kGone when an entry that was there has no
  // longer the name (removed or renamed). nullopt while the wait goes on.
  std::optional<Readiness> look(Clock::time_point now);

  // When the next look is due: 60 ms after the last one, at once before the first.
  Clock::time_point next_look() const { return next_look_; }

 private:
  std::filesystem::path path_;
  Clock::time_point began_;
  Clock::time_point next_look_;
  bool existed_;
  // The size last measured and since when it has been measured at that value.
  std::optional<std::pair<off_t, Clock::time_point>> size_since_;
};

// Waits for the file at `path` by the size rule alone, looking every 60 ms for at most
// kReadinessLimit; the result is that of the look that ends the wait (FileReadiness::look).
Readiness wait_until_ready(const std::filesystem::path& path);

}  // namespace qv
