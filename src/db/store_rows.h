// The row-level helpers the store's source files share: reading a row into record fields and
// running statements on the one connection. Internal to src/db.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/records.h"
#include "core/result.h"
#include "db/store.h"

namespace qv::db::rows {

// Reads consecutive columns of the current row into record fields, keeping the first error.
class RowReader {
 public:
  explicit RowReader(const Statement& stmt, int first_col = 0) : stmt_(stmt), col_(first_col) {}

  void operator()(std::string& out) { take(stmt_.text(col_++), out); }
  void operator()(OptText& out) { take(stmt_.opt_text(col_++), out); }
  void operator()(std::uint32_t& out) { take(stmt_.u32(col_++), out); }
  void operator()(std::uint8_t& out) { take(stmt_.u8(col_++), out); }
  void operator()(std::optional<std::uint64_t>& out) { take(stmt_.opt_u64(col_++), out); }
  void operator()(std::uint64_t& out) {
    auto value = stmt_.integer(col_++, 0, INT64_MAX);
    take(value ? Result<std::uint64_t>(static_cast<std::uint64_t>(*value))
               : Result<std::uint64_t>(value.error()),
         out);
  }

  template <class... Fields>
  Result<void> read(Fields&... fields) {
    ((*this)(fields), ...);
    if (error_) return *error_;
    return {};
  }

  int next_col() const { return col_; }

 private:
  template <class T>
  void take(Result<T> r, T& out) {
    if (error_) return;
    if (r) {
      out = std::move(*r);
    } else {
      error_ = r.error();
    }
  }

  const Statement& stmt_;
  int col_;
  std::optional<Error> error_;
};

// Prepares `sql` (binding nothing), steps through every row and converts each with `read`.
template <class Record, class Bind, class Read>
Result<std::vector<Record>> query_all(Database& db, const std::string& sql, Bind bind, Read read) {
  auto conn = db.lock();
  auto stmt = conn->prepare(sql);
  if (!stmt) return stmt.error();
  bind(*stmt);
  std::vector<Record> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) break;
    Record rec;
    RowReader reader(*stmt);
    if (auto r = read(reader, rec); !r) return r.error();
    out.push_back(std::move(rec));
  }
  return out;
}

template <class Record, class Read>
Result<std::vector<Record>> query_all(Database& db, const std::string& sql, Read read) {
  return query_all<Record>(
      db, sql, [](Statement&) {}, read);
}

// Runs one row-less statement on a connection the caller has locked.
template <class Bind>
Result<void> run_statement(Connection& conn, const std::string& sql, Bind bind) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return stmt.error();
  bind(*stmt);
  return stmt->run();
}

template <class Bind>
Result<void> execute(Database& db, const std::string& sql, Bind bind) {
  auto conn = db.lock();
  return run_statement(*conn, sql, bind);
}

// The booklet row and a page row written on a connection the caller has locked (inside its
// transaction); store.h's upsert_booklet and insert_page lock the Database around these.
Result<void> upsert_booklet(Connection& conn, const Booklet& booklet);
Result<void> insert_page(Connection& conn, const PageRow& page);

}  // namespace qv::db::rows
