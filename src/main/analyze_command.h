// The --analyze diagnostic: what the station reads on page images, for operators and support.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace qv {

// Analyses each file in turn and prints its page record as one compact JSON line on `out`
// (without the preview). Files are taken as the pages of one booklet, in the order given: a
// file nearly the same photograph as the one before it carries "same_as_previous". A file that
// cannot be read prints its error on `err` and the run goes on (the next file then has no page
// before it). With `candidates`, a candidate list read roll numbers are matched against, as a
// batch with that list would; a list that cannot be read prints its error and nothing else.
// Returns 0 when every file (and the list) was read, else 1.
int run_analyze_command(const std::vector<std::string>& files, bool read_roll,
                        const std::optional<std::string>& candidates, std::ostream& out,
                        std::ostream& err);

}  // namespace qv
