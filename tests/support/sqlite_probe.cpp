/*
 * Opens a new connection for each call, gathers the result rows as text through a callback, and
 * closes the connection before throwing or returning. The line form is built on the row form.
 */
#include "support/sqlite_probe.h"

#include <sqlite3.h>

#include <stdexcept>

namespace qv::test {

namespace {

// Called by sqlite3_exec once per result row; a nonzero return would abort the query.
int collect(void* out, int n, char** values, char**) {
  auto* rows = static_cast<Rows*>(out);
  std::vector<std::string> row;
  for (int i = 0; i < n; ++i) row.emplace_back(values[i] ? values[i] : "NULL");
  rows->push_back(std::move(row));
  return 0;
}

}  // namespace

Rows probe(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    std::string msg = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw std::runtime_error("open " + path + ": " + msg);
  }
  Rows rows;
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), collect, &rows, &err);
  // Copied before sqlite3_free releases the message, because the throw comes after the clean-up.
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error(sql + ": " + msg);
  return rows;
}

std::vector<std::string> probe_lines(const std::string& path, const std::string& sql) {
  std::vector<std::string> lines;
  for (const auto& row : probe(path, sql)) {
    std::string line;
    // A row of 1, NULL and x becomes "1|NULL|x".
    for (std::size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + row[i];
    lines.push_back(line);
  }
  return lines;
}

}  // namespace qv::test
