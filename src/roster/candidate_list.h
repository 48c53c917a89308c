// A batch's candidate list: the roll numbers (and names) of the candidates expected in one
// examination hall, read from the CSV file a spreadsheet exports.
//
// The file is UTF-8 (a byte order mark is allowed), separated by commas, semicolons or tabs
// (the one that splits its first line into the most fields; on a tie the first of , ; tab),
// with double-quoted fields ("" inside them, separators and line breaks allowed), CRLF or LF
// line ends, and a header row or none. Pure functions: no state, no lock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "core/result.h"

namespace qv::roster {

// The station's record of one candidate (core/records.h): as read here, its roll number is
// letters, digits and hyphens, upper case, trimmed; its name trimmed, as written (any script),
// empty when the list has none.
using Candidate = qv::Candidate;

// The most candidates one list may hold.
inline constexpr std::size_t kMostCandidates = 10'000;

// The candidates of `bytes`, in the file's order; `file_name` only names the file in errors.
//
// The first non-blank row is a header when one of its cells reads like a known label, case,
// spaces and punctuation aside: a roll label ("Roll No.", "Roll Number", "Enrolment Number",
// "Reg. No", "Candidate ID", "Seat No", ...) or a name label ("Name", "Candidate Name",
// "Student Name"). The roll numbers are in the column of the first roll label, else in the
// first column that is not the name column; names are only taken from a column headed by a
// name label, so a list without a header has no names. Blank rows (nothing but empty cells)
// are skipped.
//
// Fails with a message naming the file and the 1-based line of the file when the text is not
// UTF-8, a double quote is misplaced or never closed, a row has no roll number, a roll number
// holds anything but ASCII letters, digits and hyphens, a roll number comes twice (both lines
// named) or there are more than kMostCandidates candidates; and, naming the file, when it
// holds no roll number at all.
Result<std::vector<Candidate>> read_candidate_list(std::string_view bytes,
                                                   const std::string& file_name);

// read_candidate_list of the file at `path` (errors name its file name); fails as well when
// the file cannot be read.
Result<std::vector<Candidate>> read_candidate_list_file(const std::filesystem::path& path);

// True when `cell` reads like the header of a roll-number column or of a name column.
bool is_roll_label(std::string_view cell);
bool is_name_label(std::string_view cell);

}  // namespace qv::roster
