#include "barcode/roll_number.h"

#include <omp.h>
#include <sys/stat.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/text.h"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMinOcrSide = 32;      // smaller images are not read
constexpr std::uint32_t kWorkingWidth = 1600;  // wider pages are scaled down to this
constexpr std::uint32_t kMinRegionSide = 16;   // smaller regions are not read as a line
constexpr int kPageResolution = 150;           // what the first stage tells the engine
// The `tesseract` program takes a PNG without a resolution (or one below 70 dpi) to be 70 dpi.
constexpr int kLineResolution = 70;
constexpr const char* kLineWhitelist = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-";

// The calling thread's engine, made on first use; null when it cannot be started. Both stages
// use it, each setting everything it depends on before every read. The engine mode is LSTM
// only: the mode the `tesseract` program ends up with by default too, as the installed English
// data carries no model for the older engine.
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

// What one read is made with.
struct ReadSettings {
  tesseract::PageSegMode mode;
  const char* whitelist;  // "" for every character
  int resolution;
  // The engine's default reads a poorly recognised line a second time, inverted, for light
  // text on dark ground. The first stage does without: handwriting always reads poorly, so
  // every line of it was read twice, for nothing on these pages.
  bool retry_inverted;
};

// Stops a read once `deadline` has passed; the engine asks between words.
struct Deadline {
  Clock::time_point at;
  bool passed = false;

  static bool check(void* self, int /*words*/) {
    auto* d = static_cast<Deadline*>(self);
    d->passed = d->passed || Clock::now() >= d->at;
    return d->passed;
  }
};

// The engine's text for `view`: none when the engine is missing or fails (or is stopped).
std::optional<std::string> recognise(const GreyView& view, const ReadSettings& settings,
                                     Deadline* deadline = nullptr) {
  tesseract::TessBaseAPI* api = thread_engine();
  if (!api) return std::nullopt;
  api->SetPageSegMode(settings.mode);
  api->SetVariable("tessedit_char_whitelist", settings.whitelist);
  api->SetVariable("tessedit_do_invert", settings.retry_inverted ? "1" : "0");
  api->SetImage(view.data, static_cast<int>(view.width), static_cast<int>(view.height), 1,
                static_cast<int>(view.stride));
  api->SetSourceResolution(settings.resolution);
  tesseract::ETEXT_DESC monitor;
  if (deadline) {
    monitor.cancel = &Deadline::check;
    monitor.cancel_this = deadline;
  }
  std::optional<std::string> text;
  if (api->Recognize(deadline ? &monitor : nullptr) == 0) {
    // After a read that found no text, the engine would lay the image out all over again to
    // give its text; that text is empty, so it is not asked for.
    const std::unique_ptr<tesseract::ResultIterator> words(api->GetIterator());
    if (words && !words->Empty(tesseract::RIL_BLOCK)) {
      const std::unique_ptr<char[]> utf8(api->GetUTF8Text());
      if (utf8) text = utf8.get();
    } else {
      text.emplace();
    }
  }
  api->Clear();
  if (deadline && deadline->passed) return std::nullopt;
  return text;
}

// First-stage text of `view`, or none when the engine finds nothing but white space.
std::optional<std::string> read_page_text(const GreyView& view) {
  auto text = recognise(view, {tesseract::PSM_AUTO, "", kPageResolution, false});
  if (text && trim_white_space(*text).empty()) return std::nullopt;
  return text;
}

}  // namespace

void limit_ocr_threads() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The OpenMP runtime read its environment when it was loaded, so the engine is limited
    // here instead: with no active parallel levels, every parallel region runs on the calling
    // thread alone.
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
    const OptText top = read_page_text(working.top(std::max(kMinOcrSide, half)));

    std::string text;
    if (top && parse_roll_number(*top, std::nullopt)) {
      text = *top;
    } else {
      const OptText full = read_page_text(working);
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

GreyView roll_region_view(const GreyView& page, const RollRegion& region) {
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
  return {page.data + std::size_t{y} * page.stride + x, cw, ch, page.stride};
}

LineText read_roll_line(const GreyView& line, Clock::duration limit) {
  Deadline deadline{Clock::now() + limit};
  std::optional<std::string> text = recognise(
      line, {tesseract::PSM_SINGLE_LINE, kLineWhitelist, kLineResolution, true}, &deadline);
  return {std::move(text), deadline.passed};
}

bool tesseract_program_on_path() {
  const char* path = std::getenv("PATH");
  // What the C library searches when the variable is not set.
  const std::string_view dirs = path ? path : "/bin:/usr/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    std::string file(dirs.substr(start, end - start));
    if (file.empty()) file = ".";  // an empty entry is the current folder
    file += "/tesseract";
    struct stat st;
    if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

RollNumberRead tesseract_roll_number(const GreyView& page, const RollRegion& region,
                                     Clock::duration limit) {
  const GreyView line = roll_region_view(page, region);
  if (!line.data || !tesseract_program_on_path()) return {};
  LineText read = read_roll_line(line, limit);
  if (read.timed_out) return {std::nullopt, true};
  if (!read.text) return {};
  std::string roll;
  for (char c : *read.text) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') roll += c;
  }
  if (roll.size() < 3) return {};
  return {std::move(roll), false};
}

RollNumberRead read_roll_number(const GreyView& page, const OptText& barcode,
                                const RollRegion& region, Clock::duration limit) {
  if (auto found = system_ocr_roll_number(page, barcode)) return {std::move(found), false};
  return tesseract_roll_number(page, region, limit);
}

}  // namespace qv
