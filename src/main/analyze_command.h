// The --analyze diagnostic: what the station reads on page images, for operators and support.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace qv {

// Analyses each file in turn and prints its page record as one compact JSON line on `out`
// (without the preview). Files are taken as the pages of one booklet, in the order given: a
// file nearly the same photograph as the one before it carries "same_as_previous". A file that
// cannot be read prints its error on `err` and the run goes on (the next file then has no page
// before it). Returns 0 when every file was read, else 1.
int run_analyze_command(const std::vector<std::string>& files, bool read_roll, std::ostream& out,
                        std::ostream& err);

}  // namespace qv
