/*
 * Wraps an SQLite connection and its prepared statements so that failures come back as Result
 * values. A connection compiles each SQL text once and keeps it in cache_; a Statement borrows the
 * compiled form, is bound, stepped and read, and hands it back reset when destroyed. Bind failures
 * are stored and come out at the next step, which lets binds be chained without checks. Column
 * readers check the stored type and range before converting, and name the column when a value does
 * not fit.
 */
#include "db/sqlite.h"

#include <limits>
#include <string>
#include <utility>

namespace qv::db {

// ---- Connection ----------------------------------------------------------------------------

void Connection::CloseDb::operator()(sqlite3* db) const {
  // With statements still open, the v2 form puts off freeing the connection until the last one is
  // finalized, so the connection and its cached statements may be destroyed in either order.
  sqlite3_close_v2(db);
}

Result<Connection> Connection::open(const std::string& path) {
  sqlite3* raw = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so callers must keep it to one
  // thread at a time. With URI set, a path that starts with "file:" is read as a URI.
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    // A failed open usually still yields a handle that has to be closed. Its message is copied
    // first because it belongs to that handle.
    sqlite3_close_v2(raw);
    return Error(msg + " (" + path + ")");
  }
  sqlite3_extended_result_codes(raw, 1);
  return Connection(raw);
}

Error Connection::last_error() const {
  return Error(sqlite3_errmsg(db_.get()));
}

Result<void> Connection::exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_.get());
    sqlite3_free(err);
    return Error(msg);
  }
  return {};
}

// The body reports failure through its result, and that leads to the rollback. Calls cannot be
// nested: BEGIN fails inside an open transaction, and the inner body would not run.
Result<void> Connection::transaction(const std::function<Result<void>()>& body) {
  if (auto begun = exec("BEGIN DEFERRED"); !begun) return begun;
  Result<void> result = body();
  // A COMMIT that fails, for instance because the database is busy, can leave the transaction
  // open, so its error takes the same path to ROLLBACK as an error from the body.
  if (result) result = exec("COMMIT");
  if (result || !in_transaction()) return result;  // committed, or rolled back by SQLite
  if (auto rolled_back = exec("ROLLBACK"); !rolled_back) {
    return Error(result.error().message,
                 result.error().cause.value_or(result.error().message) +
                     "; rolling the transaction back failed too: " + rolled_back.error().message);
  }
  return result;
}

bool Connection::in_transaction() const {
  return sqlite3_get_autocommit(db_.get()) == 0;
}

Result<Statement> Connection::prepare(const std::string& sql) {
  // The key is the exact SQL text, and equal texts share one compiled statement. A Statement must
  // therefore be gone before the same text is prepared again, or the two would disturb each
  // other's bindings and position.
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* raw = nullptr;
    // Only the first statement in the text is compiled, so scripts of several statements go
    // through exec.
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK) {
      sqlite3_finalize(raw);
      return last_error();
    }
    it = cache_.emplace(sql, StmtPtr(raw)).first;
  }
  return Statement(*this, it->second.get());
}

// ---- Statement -----------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      bind_error_(std::move(other.bind_error_)),
      bind_failed_(other.bind_failed_) {}

// A statement left in the middle of its rows would keep its read transaction open, and old
// bindings would carry over to the next user of the cached statement. A moved-from Statement holds
// null and leaves both to its new owner.
Statement::~Statement() {
  if (stmt_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

namespace {
bool bind_ok(int rc) {
  return rc == SQLITE_OK;
}
}  // namespace

// SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away before step().
// The error is fetched at once because the connection keeps only the latest one.
Statement& Statement::bind(int pos, std::string_view text) {
  if (!bind_failed_ &&
      !bind_ok(sqlite3_bind_text(stmt_, pos, text.data(), static_cast<int>(text.size()),
                                 SQLITE_TRANSIENT))) {
    bind_failed_ = true;
    bind_error_ = conn_->last_error();
  }
  return *this;
}

Statement& Statement::bind(int pos, const std::optional<std::string>& text) {
  if (text) return bind(pos, std::string_view(*text));
  if (!bind_failed_ && !bind_ok(sqlite3_bind_null(stmt_, pos))) {
    bind_failed_ = true;
    bind_error_ = conn_->last_error();
  }
  return *this;
}

Statement& Statement::bind(int pos, std::int64_t value) {
  if (!bind_failed_ && !bind_ok(sqlite3_bind_int64(stmt_, pos, value))) {
    bind_failed_ = true;
    bind_error_ = conn_->last_error();
  }
  return *this;
}

Statement& Statement::bind(int pos, const std::optional<std::uint64_t>& value) {
  if (!value) return bind(pos, std::optional<std::string>());
  // SQLite integers are signed: 9223372036854775807 is stored, while 9223372036854775808 would
  // turn negative in the cast and is refused.
  if (*value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    bind_failed_ = true;
    bind_error_ = Error("value " + std::to_string(*value) + " does not fit an SQLite integer");
    return *this;
  }
  return bind(pos, static_cast<std::int64_t>(*value));
}

Result<bool> Statement::step() {
  if (bind_failed_) return bind_error_;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return conn_->last_error();
}

Result<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return r.error();
    if (!*r) return {};
  }
}

// Builds a name such as "pages.rotation_deg". A result column that is an expression has no table
// or origin, so its name in the result stands in.
Error Statement::misfit(int col, std::string_view what) const {
  const char* table = sqlite3_column_table_name(stmt_, col);
  const char* name = sqlite3_column_origin_name(stmt_, col);
  if (!name) name = sqlite3_column_name(stmt_, col);
  std::string where = table ? std::string(table) + "." + name : std::string(name ? name : "?");
  return Error("invalid value in column " + where + ": " + std::string(what));
}

Result<std::string> Statement::text(int col) const {
  auto v = opt_text(col);
  if (!v) return v.error();
  if (!*v) return misfit(col, "NULL where text is required");
  return std::move(**v);
}

Result<std::optional<std::string>> Statement::opt_text(int col) const {
  // The type is read before the value because sqlite3_column_text may convert the column, after
  // which its type is no longer defined. A number is refused here, not turned into text.
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_NULL:
      return std::optional<std::string>();
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
      // Asked for after the text pointer, so it is the length of that UTF-8 form; using it keeps
      // text with embedded zero bytes whole.
      const int n = sqlite3_column_bytes(stmt_, col);
      return std::optional<std::string>(std::string(p, static_cast<std::size_t>(n)));
    }
    default:
      return misfit(col, "expected text");
  }
}

// Both bounds are inclusive. A u8 column holding 300 gives "300 is outside 0..255", and a real
// such as 3.0 is refused even though it is whole.
Result<std::int64_t> Statement::integer(int col, std::int64_t min, std::int64_t max) const {
  const int type = sqlite3_column_type(stmt_, col);
  if (type == SQLITE_NULL) return misfit(col, "NULL where a number is required");
  if (type != SQLITE_INTEGER) return misfit(col, "expected an integer");
  const std::int64_t v = sqlite3_column_int64(stmt_, col);
  if (v < min || v > max) {
    return misfit(
        col, std::to_string(v) + " is outside " + std::to_string(min) + ".." + std::to_string(max));
  }
  return v;
}

Result<std::uint32_t> Statement::u32(int col) const {
  auto v = integer(col, 0, std::numeric_limits<std::uint32_t>::max());
  if (!v) return v.error();
  return static_cast<std::uint32_t>(*v);
}

Result<std::uint8_t> Statement::u8(int col) const {
  auto v = integer(col, 0, std::numeric_limits<std::uint8_t>::max());
  if (!v) return v.error();
  return static_cast<std::uint8_t>(*v);
}

Result<std::optional<std::uint64_t>> Statement::opt_u64(int col) const {
  // NULL has to be handled first, because integer() treats it as an error. The upper limit below
  // matches the largest value bind() accepts, so what was stored can be read back.
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::uint64_t>();
  auto v = integer(col, 0, std::numeric_limits<std::int64_t>::max());
  if (!v) return v.error();
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*v));
}

}  // namespace qv::db
