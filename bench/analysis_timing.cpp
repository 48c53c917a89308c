// Times each step of page analysis on real page photographs, next to djpeg decoding the same
// file, and prints the median and 95th percentile of each.
//
//   analysis_timing RUNS KIND=FILE [KIND=FILE ...]
//
// A KIND starting with "roll" or "cover" also reads the roll number, as the station does on
// pages that may open a booklet; other kinds do not.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "barcode/code_reader.h"
#include "barcode/page_analysis.h"
#include "barcode/page_checks.h"
#include "barcode/roll_number.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double time_ms(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return ms_since(start);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = static_cast<std::size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Started with posix_spawn, as the station starts its programs: a fork() would mark every
// page of this process copy-on-write, and the next decode into the same buffers would pay a
// page fault per page for it.
double djpeg_ms(const std::string& file) {
  const auto start = Clock::now();
  const char* args[] = {"djpeg", "-outfile", "/dev/null", file.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "djpeg", nullptr, nullptr, const_cast<char* const*>(args), environ) != 0) {
    return 0;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return ms_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s RUNS KIND=FILE [KIND=FILE ...]\n", argv[0]);
    return 2;
  }
  qv::limit_ocr_threads();
  const int runs = std::max(1, std::atoi(argv[1]));
  std::printf("%-10s %-10s %10s %10s\n", "page", "step", "median ms", "p95 ms");
  for (int a = 2; a < argc; ++a) {
    const std::string arg = argv[a];
    const std::string kind = arg.substr(0, arg.find('='));
    const std::string file = arg.substr(arg.find('=') + 1);
    const bool roll = kind.rfind("roll", 0) == 0 || kind.rfind("cover", 0) == 0;
    std::map<std::string, std::vector<double>> steps;
    for (int r = 0; r < runs; ++r) {
      steps["djpeg"].push_back(djpeg_ms(file));
      std::optional<qv::DecodedPage> page;
      steps["decode"].push_back(
          time_ms([&] { page.emplace(*qv::DecodedPage::decode_file(file)); }));
      const qv::GreyView grey = page->grey();
      steps["blank"].push_back(time_ms([&] { (void)qv::is_blank_page(grey); }));
      steps["checks"].push_back(time_ms([&] { (void)qv::measure_page(grey); }));
      std::optional<qv::CodeResult> code;
      steps["code"].push_back(time_ms([&] { code = qv::detect_code(grey); }));
      if (roll) {
        const qv::OptText barcode = code ? qv::OptText(code->text) : std::nullopt;
        steps["roll"].push_back(
            time_ms([&] { (void)qv::read_roll_number(grey, barcode, qv::RollRegion{}); }));
      }
      steps["preview"].push_back(
          time_ms([&] { (void)qv::make_preview_data_url(page->colour(), 900, 72); }));
      steps["whole"].push_back(time_ms([&] { (void)qv::analyze_page({file, "t", roll, {}}); }));
    }
    for (const char* step :
         {"djpeg", "decode", "blank", "checks", "code", "roll", "preview", "whole"}) {
      auto it = steps.find(step);
      if (it == steps.end()) continue;
      std::printf("%-10s %-10s %10.1f %10.1f\n", kind.c_str(), step, percentile(it->second, 0.5),
                  percentile(it->second, 0.95));
    }
  }
  return 0;
}
