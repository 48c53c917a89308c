// The page photographs made by tests/fixtures/make_pages.sh, generated on first use.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qv::test {

// One row of the fixtures' expected.tsv: what the station should read on a file. "-" means
// nothing; several codes on one page are separated by "|".
struct PageFixture {
  std::string file, kind, barcode, barcode_type, roll, blank;
};

// The folder of generated pages. Runs the generator once per test process, under a lock so
// that parallel test processes share one run; it skips files that are already made.
const std::filesystem::path& page_fixture_dir();

// The rows of expected.tsv.
std::vector<PageFixture> page_fixtures();

}  // namespace qv::test
