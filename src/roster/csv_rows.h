// The one adapter of libcsv: a CSV text as rows of fields, each row with the line of the text
// it starts on. Holds no state between calls.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qv::roster {

struct CsvRow {
  std::size_t line = 0;             // 1-based line of the text the row starts on
  std::vector<std::string> fields;  // as written, quotes taken off and "" made one "
};

// The rows of `text` separated by `separator`, blank rows (no field holding more than white
// space) left out. A line ends at LF, CRLF or a lone CR; a quoted field may hold separators
// and line ends. Stops at the line end that completes the `most_rows`th row.
// Fails with "line N: ..." when a double quote is misplaced (inside a field that does not
// start with one, or followed by anything but a separator or a line end) or never closed.
Result<std::vector<CsvRow>> csv_rows(std::string_view text, char separator, std::size_t most_rows);

// The 1-based line of `text` that byte `offset` is on, by the line ends csv_rows counts.
std::size_t line_at(std::string_view text, std::size_t offset);

}  // namespace qv::roster
