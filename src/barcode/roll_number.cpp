#include "barcode/roll_number.h"

#include <fcntl.h>
#include <omp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <tesseract/baseapi.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "core/ids.h"
#include "core/text.h"

extern char** environ;

namespace qv {

namespace {

constexpr std::uint32_t kMinOcrSide = 32;      // smaller images are not read
constexpr std::uint32_t kWorkingWidth = 1600;  // wider pages are scaled down to this
constexpr std::uint32_t kMinRegionSide = 16;   // smaller crops are not given to tesseract
// A tesseract run that hangs must not hold up page intake for good.
constexpr std::chrono::seconds kTesseractTimeLimit{10};

// ---- In-process engine ---------------------------------------------------------------------

// The calling thread's engine, made on first use; null when it cannot be started.
tesseract::TessBaseAPI* thread_engine() {
  thread_local std::unique_ptr<tesseract::TessBaseAPI> engine;
  thread_local bool unavailable = false;
  if (!engine && !unavailable) {
    limit_ocr_threads();
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    if (api->Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0) {
      unavailable = true;
      return nullptr;
    }
    api->SetVariable("debug_file", "/dev/null");  // keeps warnings off the station's output
    engine = std::move(api);
  }
  return engine.get();
}

// The engine's text for `view`, or none when it finds nothing but white space.
std::optional<std::string> recognise(const GreyView& view) {
  tesseract::TessBaseAPI* api = thread_engine();
  if (!api) return std::nullopt;
  api->SetPageSegMode(tesseract::PSM_AUTO);
  api->SetImage(view.data, static_cast<int>(view.width), static_cast<int>(view.height), 1,
                static_cast<int>(view.stride));
  api->SetSourceResolution(150);
  std::unique_ptr<char[]> text(api->GetUTF8Text());
  api->Clear();
  if (!text) return std::nullopt;
  std::string out(text.get());
  if (trim_white_space(out).empty()) return std::nullopt;
  return out;
}

// ---- External program ----------------------------------------------------------------------

struct ProgramOutput {
  int exit_code = -1;
  std::string out;
  bool timed_out = false;  // stopped at the time limit; exit_code is then -1
};

using Clock = std::chrono::steady_clock;

// Waits for `pid` to end until `deadline`, checking often at first and then every 50 ms
// (the program has usually ended by the time its output closes). Returns its wait status, -1
// when it ended without one the caller can read, or none when it still runs at the deadline.
std::optional<int> wait_until(pid_t pid, Clock::time_point deadline) {
  auto nap = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return -1;
    const auto now = Clock::now();
    if (done == 0 && now >= deadline) return std::nullopt;
    if (done == 0) {
      std::this_thread::sleep_for(std::min<Clock::duration>(nap, deadline - now));
      nap = std::min(nap * 2, std::chrono::milliseconds(50));
    }
  }
}

// Runs `argv[0]` found on the search path in a process group of its own, with its standard
// output captured, standard input and error on /dev/null, and the default signal mask and
// handlers. Whatever has not finished within `limit` (output read and the program ended) is
// stopped: the whole group gets SIGKILL, the program is reaped and the result says timed_out.
// None when the program cannot be started.
std::optional<ProgramOutput> run_program(const std::vector<std::string>& argv,
                                         Clock::duration limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);  // its own group, so that its children can be stopped too
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    return std::nullopt;
  }

  ProgramOutput result;
  bool stop = false;  // kill the group rather than wait for it
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      result.timed_out = stop = true;
      break;
    }
    pollfd readable{pipe_fds[0], POLLIN, 0};
    const int ready = poll(&readable, 1, static_cast<int>(left.count()));
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;  // the deadline is checked above
    if (ready < 0) {
      stop = true;
      break;
    }
    const ssize_t n = read(pipe_fds[0], buf, sizeof buf);
    if (n > 0) {
      result.out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      stop = true;
      break;
    }
  }
  close(pipe_fds[0]);

  std::optional<int> status;
  if (!stop) {
    status = wait_until(pid, deadline);
    if (!status) result.timed_out = stop = true;
  }
  if (stop) {
    kill(-pid, SIGKILL);
    int killed = 0;
    while (waitpid(pid, &killed, 0) < 0 && errno == EINTR) {
    }
    return result;
  }
  result.exit_code = (*status >= 0 && WIFEXITED(*status)) ? WEXITSTATUS(*status) : -1;
  return result;
}

}  // namespace

void limit_ocr_threads() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The tesseract program reads this when it starts.
    setenv("OMP_THREAD_LIMIT", "1", 0);
    // The OpenMP runtime inside this process read its environment when it was loaded, so
    // the in-process engine is limited here instead: with no active parallel levels, every
    // parallel region runs on the calling thread alone.
    omp_set_max_active_levels(0);
  });
}

std::optional<std::string> system_ocr_roll_number(const GreyView& page, const OptText& barcode) {
  if (page.width < kMinOcrSide || page.height < kMinOcrSide) return std::nullopt;
  try {
    GreyImage scaled;
    GreyView working = page;
    if (page.width > kWorkingWidth) {
      const std::uint64_t box_height =
          std::max<std::uint64_t>(1, std::uint64_t{page.height} * kWorkingWidth / page.width);
      scaled = resize_grey(page, fit_inside(page.width, page.height, kWorkingWidth,
                                            static_cast<std::uint32_t>(box_height)));
      working = scaled.view();
    }
    const auto half = static_cast<std::uint32_t>(std::floor(0.5 * working.height));
    const OptText top = recognise(working.top(std::max(kMinOcrSide, half)));

    std::string text;
    if (top && parse_roll_number(*top, std::nullopt)) {
      text = *top;
    } else {
      const OptText full = recognise(working);
      if (top && full) {
        text = *top + "\n" + *full;
      } else if (full) {
        text = *full;
      } else if (top) {
        text = *top;
      } else {
        return std::nullopt;
      }
    }
    return parse_roll_number(text, barcode);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

RollNumberRead tesseract_roll_number(const GreyView& page, const RollRegion& region) {
  const double left = std::clamp(region.left, 0.0, 0.95);
  const double top = std::clamp(region.top, 0.0, 0.95);
  const double width = std::clamp(region.width, 0.05, 1.0);
  const double height = std::clamp(region.height, 0.05, 1.0);
  const double w = page.width, h = page.height;
  const auto x = static_cast<std::uint32_t>(std::floor(left * w));
  const auto y = static_cast<std::uint32_t>(std::floor(top * h));
  const auto cw = static_cast<std::uint32_t>(std::floor(std::min(width * w, w - x)));
  const auto ch = static_cast<std::uint32_t>(std::floor(std::min(height * h, h - y)));
  if (cw < kMinRegionSide || ch < kMinRegionSide) return {};

  const std::filesystem::path png =
      std::filesystem::temp_directory_path() / ("qv_roi_" + new_id() + ".png");
  try {
    const GreyImage crop = crop_grey(page, x, y, cw, ch);
    // Stored without compression: the file lives for one run, and deflating a full-width
    // strip would take longer than the rest of this stage's own work.
    vips_from_grey(crop.view()).pngsave(png.c_str(), vips::VImage::option()->set("compression", 0));
  } catch (const std::exception&) {
    std::error_code ignored;
    std::filesystem::remove(png, ignored);
    return {};
  }

  auto ran = run_program({"tesseract", png.string(), "stdout", "--psm", "7", "-c",
                          "tessedit_char_whitelist=0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-"},
                         kTesseractTimeLimit);
  std::error_code ignored;
  std::filesystem::remove(png, ignored);
  if (!ran) return {};
  if (ran->timed_out) return {std::nullopt, true};
  if (ran->exit_code != 0) return {};

  std::string roll;
  for (char c : ran->out) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') roll += c;
  }
  if (roll.size() < 3) return {};
  return {std::move(roll), false};
}

RollNumberRead read_roll_number(const GreyView& page, const OptText& barcode,
                                const RollRegion& region) {
  if (auto found = system_ocr_roll_number(page, barcode)) return {std::move(found), false};
  return tesseract_roll_number(page, region);
}

}  // namespace qv
