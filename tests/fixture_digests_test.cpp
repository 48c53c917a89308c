// The page generators (tests/fixtures) make the same bytes whatever the machine: a few of their
// photographs, the noisiest ones, made with ImageMagick allowed one thread and eight (which
// gives other noise unless the generator pins it), must have the same digests. The tables'
// verdicts rest on it: a fixture with other noise on another machine is another test.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/digest.h"
#include "core/read_file.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

struct Generator {
  const char* script;
  std::vector<std::string> options;  // before --only
  std::vector<std::string> files;
};

// Runs `g` into `dir` with MAGICK_THREAD_LIMIT set to `threads` and returns each file's digest.
std::vector<std::string> digests(const Generator& g, const fs::path& dir, int threads) {
  std::vector<std::string> args = {g.script, dir.string()};
  args.insert(args.end(), g.options.begin(), g.options.end());
  args.push_back("--only");
  args.insert(args.end(), g.files.begin(), g.files.end());
  const auto r = test::run("/bin/bash",
                           {args,
                            {{"MAGICK_THREAD_LIMIT", std::to_string(threads)},
                             {"OMP_NUM_THREADS", std::to_string(threads)}}},
                           std::chrono::minutes(5));
  EXPECT_EQ(r.exit_code, 0) << g.script << ": " << r.err;
  std::vector<std::string> out;
  for (const auto& file : g.files) {
    auto bytes = read_whole_file(dir / file);
    EXPECT_TRUE(bytes.ok()) << file << " was not made";
    out.push_back(bytes.ok() ? sha256_hex(*bytes) : "");
  }
  return out;
}

TEST(FixtureDigests, TheSameBytesOnOneThreadAndOnEight) {
  const std::vector<Generator> generators = {
      {QV_MAKE_CAMERA_PAGES,
       {},
       {"cover_15.jpg", "twin_17_d3.jpg", "check_c_2.jpg", "pencil_dim.jpg"}},
      {QV_MAKE_PAGES, {"--size", "1600x1200"}, {"roll_2024CS-117.jpg", "blank_marks.jpg"}},
  };
  for (const Generator& g : generators) {
    test::TempDir one, eight;
    const auto a = digests(g, one.path(), 1);
    const auto b = digests(g, eight.path(), 8);
    for (std::size_t i = 0; i < g.files.size(); ++i) {
      EXPECT_FALSE(a[i].empty());
      EXPECT_EQ(a[i], b[i]) << g.files[i] << " differs between one thread and eight";
    }
    // Only the files asked for, and no lists.
    std::size_t made = 0;
    for (const auto& entry : fs::directory_iterator(one.path())) {
      made += entry.path().filename().string()[0] != '.';
    }
    EXPECT_EQ(made, g.files.size()) << g.script;
  }
}

}  // namespace
}  // namespace qv
