// Thin RAII layer over one SQLite connection: the only file that speaks SQLite's C API.
//
// A Connection owns the sqlite3 handle and a cache of prepared statements keyed by their SQL
// text. It is not thread-safe: the station keeps it inside a Guarded (see store.h), opened
// without SQLite's own mutex, so that lock is the only guard. Every SQLite failure becomes an
// Error whose message is SQLite's own text.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/result.h"

namespace qv::db {

class Connection;

// A prepared statement borrowed from the connection's cache for one use: bind with the
// 1-based positions ?1..?n, step, read columns. Resets itself and clears its bindings when
// it goes out of scope, so the next borrower finds it fresh. Borrowers of the same SQL text
// share one statement, so at most one of them may be alive at a time.
class Statement {
 public:
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;

  Statement& bind(int pos, std::string_view text);
  Statement& bind(int pos, const std::string& text) { return bind(pos, std::string_view(text)); }
  Statement& bind(int pos, const std::optional<std::string>& text);
  Statement& bind(int pos, std::int64_t value);
  Statement& bind(int pos, const std::optional<std::uint64_t>& value);

  // Runs one step: true when a row is ready, false when done. Bind errors surface here.
  Result<bool> step();
  // Runs a statement that returns no rows.
  Result<void> run();

  // Column readers. Each checks the stored type and range and fails with a message naming
  // the column when the value does not fit: NULL in a required value, a count that is
  // negative or too large, text where a number belongs.
  Result<std::string> text(int col) const;
  Result<std::optional<std::string>> opt_text(int col) const;
  Result<std::int64_t> integer(int col, std::int64_t min, std::int64_t max) const;
  Result<std::uint32_t> u32(int col) const;
  Result<std::uint8_t> u8(int col) const;
  Result<std::optional<std::uint64_t>> opt_u64(int col) const;

 private:
  friend class Connection;
  Statement(Connection& conn, sqlite3_stmt* stmt) : conn_(&conn), stmt_(stmt) {}
  Error misfit(int col, std::string_view what) const;

  Connection* conn_;
  sqlite3_stmt* stmt_;
  Error bind_error_;
  bool bind_failed_ = false;
};

class Connection {
 public:
  // Opens `path` read-write, creating it when missing, with URI names and no SQLite mutex.
  static Result<Connection> open(const std::string& path);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  // Runs a script of one or more statements without preparing it for the cache.
  Result<void> exec(const std::string& sql);

  // Runs `body` between BEGIN DEFERRED and COMMIT. When the body or the COMMIT fails, the
  // transaction is rolled back and that failure is returned; when the rollback fails as well,
  // the error says so with the rollback's reason, since the changes may then still be pending.
  // A body that keeps going after a failed statement must stop when in_transaction() turns
  // false: on errors such as a full disk SQLite rolls the whole transaction back itself.
  Result<void> transaction(const std::function<Result<void>()>& body);

  // True while a transaction is open on this connection.
  bool in_transaction() const;

  // Borrows the cached statement for `sql`, preparing it on first use.
  Result<Statement> prepare(const std::string& sql);

  // An Error holding SQLite's current message for this connection.
  Error last_error() const;

 private:
  struct CloseDb {
    void operator()(sqlite3* db) const;
  };
  struct FinalizeStmt {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  using StmtPtr = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

  explicit Connection(sqlite3* db) : db_(db) {}

  // Declared after db_ so the statements are finalized before the connection closes.
  std::unique_ptr<sqlite3, CloseDb> db_;
  std::unordered_map<std::string, StmtPtr> cache_;
};

}  // namespace qv::db
