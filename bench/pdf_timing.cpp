// Times write_booklet_pdf on a list of page files and reports the median, the 95th percentile
// and the peak resident memory of the process.
//
//   pdf_timing RUNS OUTDIR DPI QUALITY PAGE...

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "output/pdf_writer.h"

// Times the same write RUNS times in a row and sorts the durations to read percentiles by index,
// while the first failed write ends the program with 1 and no figures.
int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s RUNS OUTDIR DPI QUALITY PAGE...\n", argv[0]);
    return 2;
  }
  // Text that is not a number counts as 0 and becomes one run, so `ms` is never empty when indexed
  // below.
  const int runs = std::max(1, std::atoi(argv[1]));
  const std::filesystem::path out = argv[2];
  const auto dpi = static_cast<std::uint32_t>(std::atoi(argv[3]));
  const auto quality = static_cast<std::uint8_t>(std::atoi(argv[4]));
  std::vector<std::filesystem::path> pages(argv + 5, argv + argc);

  std::vector<double> ms;
  std::uint64_t size = 0;
  for (int r = 0; r < runs; ++r) {
    // Empties OUTDIR before the clock starts, so each run begins without the previous output and
    // the deletion is not timed.
    std::filesystem::remove_all(out);
    const auto start = std::chrono::steady_clock::now();
    auto file = qv::write_booklet_pdf(pages, out, "BENCH", dpi, quality);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (!file) {
      std::fprintf(stderr, "%s\n", file.error().full_text().c_str());
      return 1;
    }
    size = file->size;
  }
  std::sort(ms.begin(), ms.end());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // With 20 runs the median is index 10, the upper middle one, and p95 is index 19, the slowest.
  std::printf("pages %zu  median %.0f ms  p95 %.0f ms  file %.1f MB  peak RSS %ld MB\n",
              pages.size(), ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)],
              size / 1e6, usage.ru_maxrss / 1024);
  return 0;
}
