/*
 * Runs the files one by one through page analysis, compares each page with the one read just
 * before it, and writes the records as JSON lines; a failed file only raises the exit status.
 */
#include "main/analyze_command.h"

#include <optional>
#include <ostream>

#include "barcode/page_analysis.h"
#include "barcode/page_checks.h"
#include "core/ids.h"
#include "core/records_json.h"
#include "roster/candidate_list.h"
#include "station/candidates.h"

namespace qv {

int run_analyze_command(const std::vector<std::string>& files, bool read_roll,
                        const std::optional<std::string>& candidates, std::ostream& out,
                        std::ostream& err) {
  RollMatcher match;
  if (candidates) {
    auto list = roster::read_candidate_list_file(*candidates);
    if (!list) {
      err << list.error().full_text() << std::endl;
      return 1;
    }
    match = candidate_matcher(std::make_shared<const BatchCandidates>("", std::move(*list)));
  }
  int status = 0;
  // Each file is checked against the one before it, as the pages of one booklet.
  std::optional<Page> previous;
  for (const auto& file : files) {
    auto page = analyze_page({file, now_rfc3339(), read_roll, match});
    if (!page) {
      err << page.error().full_text() << std::endl;
      status = 1;
      // With files A, B, C and B unreadable, C is not compared with A.
      previous.reset();
      continue;
    }
    if (previous) warn_if_shot_again(*previous, *page);
    // Copied before the preview is dropped, so the next comparison gets the whole page.
    previous = *page;
    page->preview_data_url.reset();
    auto text = to_json_text(*page);
    // A page that fails here is already in `previous`, so the next file is still compared with it.
    if (!text) {
      err << file << ": " << text.error().message << std::endl;
      status = 1;
      continue;
    }
    out << *text << std::endl;
  }
  return status;
}

}  // namespace qv
