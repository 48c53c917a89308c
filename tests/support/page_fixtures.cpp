#include "support/page_fixtures.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "support/process.h"

namespace qv::test {

const std::filesystem::path& page_fixture_dir() {
  static const std::filesystem::path dir = QV_PAGE_FIXTURES;
  static std::once_flag once;
  std::call_once(once, [] {
    std::filesystem::create_directories(dir.parent_path());
    const std::string lock = (dir.parent_path() / "pages.lock").string();
    auto r = run("/usr/bin/flock", {{lock, "bash", QV_MAKE_PAGES, dir.string()}},
                 std::chrono::minutes(10));
    if (r.exit_code != 0) {
      throw std::runtime_error("make_pages.sh failed: " + r.err);
    }
  });
  return dir;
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
