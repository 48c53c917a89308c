/*
 * Runs the shell scripts that make the page images and reads the tab-separated lists they leave
 * beside them. Each folder accessor runs its script through generate() on first use, and the list
 * readers get their folder from an accessor, so reading a list is enough to have the images made.
 * A list that yields no row throws, so a test looping over the rows cannot pass without checking
 * anything.
 */
#include "support/page_fixtures.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "support/process.h"

namespace qv::test {

namespace {

// Runs `script` on `dir` under a lock beside it, so that parallel test processes share one run.
void generate(const std::filesystem::path& dir, const char* script) {
  std::filesystem::create_directories(dir.parent_path());
  // The lock file is a sibling named after the folder, such as pages.lock for pages, and flock
  // holds it until bash ends.
  const std::string lock = (dir.parent_path() / (dir.filename().string() + ".lock")).string();
  auto r = run("/usr/bin/flock", {{lock, "bash", script, dir.string()}}, std::chrono::minutes(10));
  if (r.exit_code != 0) {
    throw std::runtime_error(std::string(script) + " failed: " + r.err);
  }
}

}  // namespace

const std::filesystem::path& page_fixture_dir() {
  static const std::filesystem::path dir = QV_PAGE_FIXTURES;
  static std::once_flag once;
  // If generate() throws, the flag stays unset and the next call tries again.
  std::call_once(once, [] { generate(dir, QV_MAKE_PAGES); });
  return dir;
}

const std::filesystem::path& camera_page_dir() {
  static const std::filesystem::path dir = QV_CAMERA_PAGES;
  static std::once_flag once;
  std::call_once(once, [] { generate(dir, QV_MAKE_CAMERA_PAGES); });
  return dir;
}

std::vector<std::vector<std::string>> camera_page_rows(const std::string& list) {
  std::ifstream in(camera_page_dir() / list);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> fields;
    std::istringstream split(line);
    // An empty field between two tabs is kept: "a\t\tb" gives "a", "" and "b".
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    rows.push_back(std::move(fields));
  }
  // A missing file also ends here, as a stream that failed to open gives no lines.
  if (rows.empty()) throw std::runtime_error(list + " has no rows");
  return rows;
}

std::vector<PageFixture> page_fixtures() {
  std::ifstream in(page_fixture_dir() / "expected.tsv");
  std::vector<PageFixture> rows;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    PageFixture f;
    std::getline(fields, f.file, '\t');
    std::getline(fields, f.kind, '\t');
    std::getline(fields, f.barcode, '\t');
    std::getline(fields, f.barcode_type, '\t');
    std::getline(fields, f.roll, '\t');
    std::getline(fields, f.blank, '\t');
    rows.push_back(f);
  }
  if (rows.empty()) throw std::runtime_error("expected.tsv has no rows");
  return rows;
}

}  // namespace qv::test
