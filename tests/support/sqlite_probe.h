// Reads and writes a database file through SQLite's C API directly, apart from the
// station's own connection code, so tests see the file as any other program would.
#pragma once

#include <string>
#include <vector>

namespace qv::test {

using Rows = std::vector<std::vector<std::string>>;

// Runs `sql` on its own connection to `path`; every value as text, NULL as "NULL".
// Throws std::runtime_error with SQLite's message on failure.
Rows probe(const std::string& path, const std::string& sql);

// Rows joined as "a|b|c" lines, for compact comparisons.
std::vector<std::string> probe_lines(const std::string& path, const std::string& sql);

}  // namespace qv::test
