// Times the page path of the station binary from outside: the real `quorvane-vision
// --headless` as a child process with its own data folder, page photographs written into a
// watch folder as a camera program writes them, and only the loopback bridge (commands and the
// event stream) to see what the station did. Prints each figure next to its target, then a
// summary table; exits non-zero when a phase timed out or could not run (a target not met is
// a figure, not a failure).
//
//   page_path STATION_BINARY PAGES_DIR PAGES_16MP_DIR [RUNS [PHASES [INSIDE]]]
//
// PAGES_DIR holds the photographs of tests/fixtures/make_pages.sh (cover_code128.jpg,
// roll_*.jpg and the inside pages), PAGES_16MP_DIR 16 MP copies of cover_code128.jpg and of the
// inside page. RUNS (default 1) repeats each burst; its figure is the median. PHASES (default
// all) picks some of "burst", "latency", "commit" and "memory", comma-separated. INSIDE names
// the photograph every page after a cover is a copy of (default interior_ruled.jpg, lightly
// written; dense_lines24.jpg is written edge to edge); each figure's name says which.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <thread>

#include "page_path_station.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The photograph of the pages after a cover, in PAGES_DIR and PAGES_16MP_DIR.
std::string inside_page = "interior_ruled.jpg";
using nlohmann::json;
using page_path::Answer;
using page_path::Clock;
using page_path::EventLog;
using page_path::member;
using page_path::StationChild;
using std::chrono::milliseconds;

constexpr auto kPhaseLimit = std::chrono::minutes(10);

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = static_cast<std::size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each figure is printed when measured and again in the summary at the end.
class Report {
 public:
  void add(const std::string& figure, const std::string& value, const std::string& target,
           bool met) {
    const std::string name = figure + ", " + inside_page;
    rows_.push_back({name, value, target, met ? "met" : "NOT met"});
    std::printf("%s: %s (target %s): %s\n", name.c_str(), value.c_str(), target.c_str(),
                rows_.back().verdict.c_str());
    std::fflush(stdout);
  }
  // A figure that could not be measured; the run ends non-zero.
  void fail(const std::string& figure, const std::string& why) {
    const std::string name = figure + ", " + inside_page;
    rows_.push_back({name, why, "", "failed"});
    std::printf("%s: %s\n", name.c_str(), why.c_str());
    std::fflush(stdout);
    failed_ = true;
  }
  void note(const std::string& figure, const std::string& value) {
    const std::string name = figure + ", " + inside_page;
    rows_.push_back({name, value, "-", "-"});
    std::printf("%s: %s\n", name.c_str(), value.c_str());
    std::fflush(stdout);
  }
  bool failed() const { return failed_; }

  void print_summary() const {
    std::printf("\n%-44s %-26s %-10s %s\n", "figure", "value", "target", "verdict");
    for (const Row& r : rows_) {
      std::printf("%-44s %-26s %-10s %s\n", r.name.c_str(), r.value.c_str(), r.target.c_str(),
                  r.verdict.c_str());
    }
  }

 private:
  struct Row {
    std::string name, value, target, verdict;
  };
  std::vector<Row> rows_;
  bool failed_ = false;
};

// A page photograph about to be written: a copy of a fixture with a JPEG comment naming the
// copy, so that no two pages have the same content (no camera repeats a photograph).
struct Page {
  fs::path path;
  std::string bytes;
  Clock::time_point closed{};  // when the writer closed the file
};

std::string tagged_jpeg(std::string jpeg, const std::string& text) {
  const std::size_t length = text.size() + 2;
  jpeg.insert(2, std::string{'\xFF', '\xFE', static_cast<char>(length >> 8),
                             static_cast<char>(length & 0xff)} +
                     text);
  return jpeg;
}

// `booklets` booklets of a cover then interior pages, the covers taken in turn from `covers`.
std::vector<Page> booklet_pages(const std::vector<fs::path>& covers, const fs::path& interior,
                                int booklets, int pages_per_booklet, const fs::path& watch) {
  std::vector<std::string> cover_bytes;
  for (const auto& c : covers) cover_bytes.push_back(read_bytes(c));
  const std::string interior_bytes = read_bytes(interior);
  std::vector<Page> pages;
  for (int b = 0; b < booklets; ++b) {
    for (int p = 0; p < pages_per_booklet; ++p) {
      char name[32];
      std::snprintf(name, sizeof name, "page_%03zu.jpg", pages.size() + 1);
      const fs::path path = watch / name;
      const std::string& source = p == 0 ? cover_bytes[b % cover_bytes.size()] : interior_bytes;
      pages.push_back({path, tagged_jpeg(source, path.string()), {}});
    }
  }
  return pages;
}

// Writes the pages in place, one every `interval` (0: back to back), each opened, written
// whole and closed as a camera program saves a photograph.
bool write_pages(std::vector<Page>& pages, milliseconds interval) {
  const auto start = Clock::now();
  for (std::size_t i = 0; i < pages.size(); ++i) {
    std::this_thread::sleep_until(start + i * interval);
    Page& page = pages[i];
    const int fd = ::open(page.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < page.bytes.size()) {
      const ssize_t n = ::write(fd, page.bytes.data() + done, page.bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    page.closed = Clock::now();
    if (done != page.bytes.size()) return false;
  }
  return true;
}

std::vector<std::string> paths_of(const std::vector<Page>& pages) {
  std::vector<std::string> paths;
  for (const auto& p : pages) paths.push_back(p.path.string());
  return paths;
}

// Wall time of `djpeg -outfile /dev/null FILE`, in seconds; nullopt when djpeg failed.
std::optional<double> djpeg_seconds(const fs::path& file) {
  std::string path = file.string();
  char* argv[] = {const_cast<char*>("djpeg"), const_cast<char*>("-outfile"),
                  const_cast<char*>("/dev/null"), path.data(), nullptr};
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, "djpeg", nullptr, nullptr, argv, environ) != 0) return {};
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return seconds(Clock::now() - start);
}

struct Floor {
  double seconds = 0;  // sum of djpeg wall times over the cores
  double per_page_median = 0;
};

// Decoding every page once with djpeg, spread perfectly over the cores: what no booklet
// writer that decodes its pages can beat.
std::optional<Floor> djpeg_floor(const std::vector<Page>& pages) {
  std::vector<double> each;
  for (const auto& p : pages) {
    auto s = djpeg_seconds(p.path);
    if (!s) return {};
    each.push_back(*s);
  }
  double sum = 0;
  for (double s : each) sum += s;
  const long cores = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
  return Floor{sum / static_cast<double>(cores), percentile(each, 0.5)};
}

// The file has the size the station recorded and ends as a PDF ends.
bool is_whole_pdf(const fs::path& path, std::uint64_t size) {
  std::error_code ec;
  if (fs::file_size(path, ec) != size || ec || size < 8) return false;
  std::ifstream in(path, std::ios::binary);
  std::string tail(std::min<std::uint64_t>(size, 1024), '\0');
  in.seekg(-static_cast<std::streamoff>(tail.size()), std::ios::end);
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  return in && tail.find("%%EOF") != std::string::npos;
}

// The station and the bridge, and where the phases put their folders.
class Bench {
 public:
  Bench(StationChild& station, EventLog& events, fs::path root, Report& report)
      : station_(station), events_(events), root_(std::move(root)), report_(report) {}

  StationChild& station() { return station_; }
  EventLog& events() { return events_; }
  Report& report() { return report_; }

  // Starts a batch with fresh watch and output folders, booklets of `main_pages` pages.
  // The batch id, or "" after saying why it failed.
  std::string start_batch(const std::string& label, const std::string& naming_mode, int main_pages,
                          fs::path& watch) {
    const fs::path folder = root_ / (std::to_string(++batches_) + "-" + label);
    watch = folder / "watch";
    fs::create_directories(watch);
    json args = {{"name", label},
                 {"watchDir", watch.string()},
                 {"outputDir", (folder / "out").string()},
                 {"questionPaperId", ""},
                 {"scanningCenterId", ""},
                 {"namingMode", naming_mode},
                 {"mainPages", main_pages},
                 {"supplementaryPages", 1},
                 {"jpegDpi", 180},
                 {"jpegQuality", 78}};
    const Answer started = page_path::invoke(station_, "start_batch_watch", {{"args", args}});
    const json snap = started.json();
    const json& id = member(snap, {"activeBatch", "id"});
    if (started.status != 200 || !id.is_string()) {
      std::printf("start_batch_watch failed (%d): %s\n", started.status, started.body.c_str());
      return "";
    }
    return id;
  }

  void stop_batch() { page_path::invoke(station_, "stop_batch_watch"); }

  // Polls list_booklets every 10 ms until `count` booklets of the batch are listed with their
  // file whole on disk (written atomically by the station: the size it recorded is there).
  // When the last of them was seen so, or nullopt at the deadline.
  std::optional<Clock::time_point> wait_stored(const std::string& batch_id, std::size_t count,
                                               Clock::time_point deadline) {
    while (Clock::now() < deadline && !station_.exited()) {
      const json listed =
          page_path::invoke(station_, "list_booklets", {{"batchId", batch_id}}).json();
      std::size_t whole = 0;
      for (const json& b : listed.is_array() ? listed : json::array()) {
        const json& path = member(b, {"pdfPath"});
        const json& size = member(b, {"fileSizeBytes"});
        if (!path.is_string() || !size.is_number_unsigned()) continue;
        if (is_whole_pdf(path.get<std::string>(), size.get<std::uint64_t>())) ++whole;
      }
      if (whole >= count) return Clock::now();
      std::this_thread::sleep_for(milliseconds(10));
    }
    return {};
  }

  // Why pages were not taken, for a phase that timed out.
  std::string stall_reason() {
    if (station_.exited()) return "the station ended";
    if (events_.ended()) return "the event stream ended";
    if (auto drift = events_.drift_alert()) return "drift alert: " + *drift;
    return "timed out";
  }

 private:
  StationChild& station_;
  EventLog& events_;
  fs::path root_;
  Report& report_;
  int batches_ = 0;
};

// The roll number a roll cover fixture carries, from its name: roll_2024CS-117.jpg gives
// 2024CS-117; none for other pages.
std::optional<std::string> printed_roll(const fs::path& cover) {
  const std::string stem = cover.stem().string();
  if (stem.rfind("roll_", 0) != 0) return std::nullopt;
  return stem.substr(5);
}

// Waits until every page is taken, confirming each cover the station holds for the doubt on
// its roll number with the number printed on it, as the operator at the camera does (a cover
// read with doubt waits for that, and the pages behind it with it).
std::optional<Clock::time_point> wait_taken_confirming(Bench& bench, const std::vector<Page>& pages,
                                                       const std::vector<fs::path>& covers,
                                                       int pages_per_booklet,
                                                       Clock::time_point deadline) {
  std::set<std::string> confirmed;
  while (Clock::now() < deadline) {
    const auto step = std::min(deadline, Clock::now() + milliseconds(100));
    if (auto last = bench.events().wait_taken(paths_of(pages), step)) return last;
    if (bench.events().ended()) return std::nullopt;
    const auto held = bench.events().held_cover();
    if (!held || confirmed.count(*held)) continue;
    for (std::size_t i = 0; i < pages.size(); ++i) {
      if (pages[i].path != *held) continue;
      const auto roll = printed_roll(covers[(i / pages_per_booklet) % covers.size()]);
      if (roll) {
        page_path::invoke(bench.station(), "confirm_roll_number", {{"rollNumber", *roll}});
        confirmed.insert(*held);
      }
    }
  }
  return std::nullopt;
}

// 24 pages written at once, booklets of 8; pages/s from the first file closed to the snapshot
// by which all 24 had been taken. nullopt after saying why.
std::optional<double> burst(Bench& bench, const std::string& mode,
                            const std::vector<fs::path>& covers, const fs::path& interior,
                            int run) {
  fs::path watch;
  const std::string batch =
      bench.start_batch("burst-" + mode + "-" + std::to_string(run), mode, 8, watch);
  if (batch.empty()) return {};
  auto pages = booklet_pages(covers, interior, 3, 8, watch);
  const auto deadline = Clock::now() + kPhaseLimit;
  std::optional<double> rate;
  if (write_pages(pages, milliseconds(0))) {
    if (auto last = wait_taken_confirming(bench, pages, covers, 8, deadline)) {
      rate = pages.size() / seconds(*last - pages.front().closed);
      // All three booklets are stored before the next batch, so none competes with it.
      if (!bench.wait_stored(batch, 3, deadline)) {
        std::printf("  %s run %d: the three booklets were not all stored\n", mode.c_str(), run);
      }
    } else {
      std::printf("  %s run %d: %s\n", mode.c_str(), run, bench.stall_reason().c_str());
    }
  } else {
    std::printf("  %s run %d: cannot write the pages into %s\n", mode.c_str(), run, watch.c_str());
  }
  bench.stop_batch();
  if (rate) std::printf("  %s run %d: %.2f pages/s\n", mode.c_str(), run, *rate);
  std::fflush(stdout);
  return rate;
}

// One short booklet, so that no measured batch carries the station's first-page set-up (the
// OCR engine is loaded on first use).
void warm_up(Bench& bench, const fs::path& pages_dir) {
  const fs::path interior = pages_dir / inside_page;
  const std::vector<fs::path> barcode_covers{pages_dir / "cover_code128.jpg"};
  fs::path watch;
  const std::string warm = bench.start_batch("warm-up", "auto_barcode", 2, watch);
  if (!warm.empty()) {
    auto pages = booklet_pages(barcode_covers, interior, 1, 2, watch);
    if (write_pages(pages, milliseconds(0))) {
      bench.wait_stored(warm, 1, Clock::now() + kPhaseLimit);
    }
    bench.stop_batch();
  }
}

void burst_figures(Bench& bench, const fs::path& pages_dir, int runs) {
  const fs::path interior = pages_dir / inside_page;
  const std::vector<fs::path> barcode_covers{pages_dir / "cover_code128.jpg"};
  std::vector<fs::path> roll_covers;
  for (const auto& entry : fs::directory_iterator(pages_dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("roll_", 0) == 0 && entry.path().extension() == ".jpg") {
      roll_covers.push_back(entry.path());
    }
  }
  std::sort(roll_covers.begin(), roll_covers.end());
  if (roll_covers.empty()) {
    bench.report().fail("burst roll_number (pages/s)", "no roll_*.jpg in " + pages_dir.string());
  }

  struct Mode {
    std::string name;
    const std::vector<fs::path>& covers;
    double target;  // pages/s, 0: for information
  };
  const Mode modes[] = {{"auto_barcode", barcode_covers, 6.0},
                        {"roll_number", roll_covers, 2.0},
                        {"manual_roll", barcode_covers, 0},
                        {"auto_sequence", barcode_covers, 0}};
  for (const Mode& mode : modes) {
    if (mode.covers.empty()) continue;
    const std::string figure = "burst " + mode.name + " (pages/s)";
    std::vector<double> rates;
    for (int run = 1; run <= runs && !bench.station().exited(); ++run) {
      auto rate = burst(bench, mode.name, mode.covers, interior, run);
      if (!rate) break;
      rates.push_back(*rate);
    }
    if (rates.size() != static_cast<std::size_t>(runs)) {
      bench.report().fail(figure, bench.stall_reason());
      continue;
    }
    const double median = percentile(rates, 0.5);
    std::string value = format("%.2f", median);
    if (runs > 1) value += format(" (median of %.0f)", runs);
    if (mode.target > 0) {
      bench.report().add(figure, value, format(">= %.1f", mode.target), median >= mode.target);
    } else {
      bench.report().note(figure, value);
    }
  }
}

// 24 pages, one a second, booklets of 8: for each page, from its file closed to the first
// snapshot showing it as the latest page.
void latency_figure(Bench& bench, const fs::path& pages_dir) {
  const std::string figure = "latency at 1 page/s, p95 (s)";
  fs::path watch;
  const std::string batch = bench.start_batch("latency", "auto_barcode", 8, watch);
  if (batch.empty()) return bench.report().fail(figure, "the batch did not start");
  auto pages = booklet_pages({pages_dir / "cover_code128.jpg"}, pages_dir / inside_page, 3,
                             8, watch);
  const auto deadline = Clock::now() + kPhaseLimit;
  // The event log keeps when each page was first shown, so the waits can follow the writes.
  const bool written = write_pages(pages, milliseconds(1000));
  std::vector<double> latency;
  for (const Page& page : pages) {
    auto shown = written ? bench.events().wait_shown(page.path.string(), deadline) : std::nullopt;
    if (!shown) break;
    latency.push_back(seconds(*shown - page.closed));
  }
  if (latency.size() == pages.size()) bench.wait_stored(batch, 3, deadline);
  bench.stop_batch();
  if (!written) return bench.report().fail(figure, "cannot write the pages");
  if (latency.size() != pages.size()) {
    return bench.report().fail(
        figure, std::to_string(latency.size()) + " of 24 shown, " + bench.stall_reason());
  }
  const double p95 = percentile(latency, 0.95);
  bench.report().note("latency at 1 page/s, median (s)", format("%.3f", percentile(latency, 0.5)));
  bench.report().add(figure, format("%.3f", p95), "<= 0.35", p95 <= 0.35);
  bench.report().note("latency at 1 page/s, max (s)", format("%.3f", percentile(latency, 1.0)));
}

struct Closed {
  double reply_s = 0;   // force_close_booklet's answer
  double stored_s = 0;  // the booklet's file whole on disk
  std::string failure;  // why there are no times
};

// Drops the pages (one every `interval`, 0: at once) into a batch whose booklets never fill,
// waits for the snapshot showing the last one taken, waits `pause`, closes the booklet with
// force_close_booklet and times that call to the booklet file whole on disk (the command may
// answer before the file is written: the file is looked for either way).
Closed drop_and_close(Bench& bench, const std::string& batch, std::vector<Page>& pages,
                      milliseconds interval, milliseconds pause) {
  const auto deadline = Clock::now() + kPhaseLimit;
  if (!write_pages(pages, interval)) return {0, 0, "cannot write the pages"};
  if (!bench.events().wait_taken(paths_of(pages), deadline)) {
    return {0, 0, "pages not taken: " + bench.stall_reason()};
  }
  if (bench.events().open_booklet_pages() != pages.size()) {
    std::printf("  the open booklet shows %zu pages, not %zu\n",
                bench.events().open_booklet_pages(), pages.size());
  }
  std::this_thread::sleep_for(pause);
  const auto start = Clock::now();
  const Answer answer = page_path::invoke(bench.station(), "force_close_booklet");
  const auto replied = Clock::now();
  if (answer.status != 200) {
    return {0, 0,
            "force_close_booklet answered " + std::to_string(answer.status) + ": " + answer.body};
  }
  auto stored = bench.wait_stored(batch, 1, deadline);
  if (!stored) return {0, 0, "no whole booklet file: " + bench.stall_reason()};
  return {seconds(replied - start), seconds(*stored - start), ""};
}

// Prints the commit against the djpeg floor of the booklet's own pages.
void commit_figure(Bench& bench, const std::string& figure, const Closed& closed,
                   const std::vector<Page>& pages, double target) {
  if (!closed.failure.empty()) return bench.report().fail(figure, closed.failure);
  const auto floor = djpeg_floor(pages);
  if (!floor) return bench.report().fail(figure, "djpeg failed on the pages");
  std::printf(
      "%s: reply after %.3f s, file whole after %.3f s; djpeg floor %.3f s "
      "(per page median %.3f s)\n",
      figure.c_str(), closed.reply_s, closed.stored_s, floor->seconds, floor->per_page_median);
  const double ratio = closed.stored_s / floor->seconds;
  bench.report().add(figure + " (x floor)",
                     format("%.2f", ratio) + format(" (%.2f s", closed.stored_s) +
                         format(" / %.2f s)", floor->seconds),
                     format("<= %.1f", target), ratio <= target);
  bench.report().note("  djpeg floor of its pages (s)", format("%.3f", floor->seconds));
  bench.report().note("  djpeg per page, median (s)", format("%.3f", floor->per_page_median));
}

// A 32-page booklet that does not close by itself (40 expected), closed by the operator:
// 3 s after its last page at one page a second, and at once after 32 pages dropped together.
void commit_figures(Bench& bench, const fs::path& pages_dir) {
  const std::vector<fs::path> covers{pages_dir / "cover_code128.jpg"};
  const fs::path interior = pages_dir / inside_page;
  struct Case {
    std::string figure;
    milliseconds interval, pause;
    double target;
  };
  const Case cases[] = {{"commit 32 pages, 3 s after", milliseconds(1000), milliseconds(3000), 0.6},
                        {"cold commit 32 pages", milliseconds(0), milliseconds(0), 1.6}};
  for (const Case& c : cases) {
    fs::path watch;
    const std::string batch = bench.start_batch("commit", "auto_barcode", 40, watch);
    if (batch.empty()) {
      bench.report().fail(c.figure, "the batch did not start");
      continue;
    }
    auto pages = booklet_pages(covers, interior, 1, 32, watch);
    const Closed closed = drop_and_close(bench, batch, pages, c.interval, c.pause);
    bench.stop_batch();
    commit_figure(bench, c.figure, closed, pages, c.target);
  }
}

// A fresh station: 40 pages of 16 MP, one every 0.5 s, closed by force_close_booklet; the
// station's peak resident set once the file is written.
void memory_figure(Bench& bench, const fs::path& big_dir) {
  const std::string figure = "peak memory, 40 pages of 16 MP (MB)";
  fs::path watch;
  const std::string batch = bench.start_batch("memory", "auto_barcode", 48, watch);
  if (batch.empty()) return bench.report().fail(figure, "the batch did not start");
  auto pages =
      booklet_pages({big_dir / "cover_code128.jpg"}, big_dir / inside_page, 1, 40, watch);
  const Closed closed = drop_and_close(bench, batch, pages, milliseconds(500), milliseconds(0));
  const long peak_kb = bench.station().peak_rss_kb();
  bench.stop_batch();
  if (!closed.failure.empty()) return bench.report().fail(figure, closed.failure);
  if (peak_kb <= 0) return bench.report().fail(figure, "no VmHWM for the station");
  std::printf("memory booklet: file whole %.3f s after force_close_booklet\n", closed.stored_s);
  bench.report().add(figure, std::to_string(peak_kb / 1024), "<= 400", peak_kb / 1024 <= 400);
}

// Starts a station on its own data folder under `root`, runs `phases` against it, stops it.
template <class Phases>
void with_station(const fs::path& binary, const fs::path& root, const std::string& name,
                  Report& report, Phases&& phases) {
  StationChild station(binary, root / name / "data", root / (name + ".log"));
  if (!station.ready()) return report.fail(name, station.failure());
  std::optional<EventLog> events;
  events.emplace(station);
  if (events->connected()) {
    Bench bench(station, *events, root / name, report);
    phases(bench);
  } else {
    report.fail(name, "the event stream did not open");
  }
  // The stream ends with the station, and only then can its reader be joined.
  std::printf("%s: %s\n", name.c_str(), station.stop().c_str());
  events.reset();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 7) {
    std::fprintf(stderr,
                 "usage: %s STATION_BINARY PAGES_DIR PAGES_16MP_DIR [RUNS [PHASES [INSIDE]]]\n",
                 argv[0]);
    return 2;
  }
  const std::string phases = argc >= 6 ? argv[5] : "burst,latency,commit,memory";
  if (argc == 7) inside_page = argv[6];
  auto phase = [&](const std::string& name) {
    return ("," + phases + ",").find("," + name + ",") != std::string::npos;
  };
  const fs::path binary = fs::absolute(argv[1]), pages_dir = fs::absolute(argv[2]),
                 big_dir = fs::absolute(argv[3]);
  const int runs = argc >= 5 ? std::max(1, std::atoi(argv[4])) : 1;
  for (const fs::path& need : {pages_dir / "cover_code128.jpg", pages_dir / inside_page,
                               big_dir / "cover_code128.jpg", big_dir / inside_page}) {
    if (!fs::is_regular_file(need)) {
      std::fprintf(stderr, "page_path: %s is missing\n", need.c_str());
      return 2;
    }
  }
  const fs::path root = fs::temp_directory_path() / ("qv-page-path-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root);

  Report report;
  std::printf("-- bursts of 24 pages (3 booklets of 8), %d run(s) per naming mode\n", runs);
  if (phase("burst") || phase("latency") || phase("commit")) {
    with_station(binary, root, "station", report, [&](Bench& bench) {
      warm_up(bench, pages_dir);
      if (phase("burst")) burst_figures(bench, pages_dir, runs);
      if (phase("latency")) {
        std::printf("-- 24 pages at one a second\n");
        latency_figure(bench, pages_dir);
      }
      if (phase("commit")) {
        std::printf("-- a 32-page booklet closed by the operator\n");
        commit_figures(bench, pages_dir);
      }
      // The whole run's peak: the bursts, the pages at one a second and the long booklet.
      const long peak_kb = bench.station().peak_rss_kb();
      if (peak_kb > 0) {
        bench.report().add("peak memory, the run above (MB)", std::to_string(peak_kb / 1024),
                           "<= 400", peak_kb / 1024 <= 400);
      }
    });
  }
  if (phase("memory")) {
    // Its own station: the peak resident set counts from the process's start.
    std::printf("-- peak memory\n");
    with_station(binary, root, "station-memory", report,
                 [&](Bench& bench) { memory_figure(bench, big_dir); });
  }

  report.print_summary();
  if (report.failed()) {
    std::printf("\nfolders and station logs kept in %s\n", root.c_str());
    return 1;
  }
  fs::remove_all(root);
  return 0;
}
