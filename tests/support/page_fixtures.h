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

// The covers and blank or pencilled pages of tests/fixtures/make_camera_pages.sh, generated
// once per test process in the same way.
const std::filesystem::path& camera_page_dir();

// A tab-separated list of that folder (covers.tsv, blanks.tsv): its rows after the header, each
// split into its fields.
std::vector<std::vector<std::string>> camera_page_rows(const std::string& list);

}  // namespace qv::test
