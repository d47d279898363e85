/*
 * Wraps SQLite handles so that each has one owner, and turns its result codes into errors. A
 * connection prepares statements, which are bound, stepped and read; a borrowed one leaves the
 * cache while in use and returns, reset, when its holder is dropped. The cache sits in the
 * connection's heap state, so moving a connection keeps borrowers' pointers to it valid, but
 * borrowers must be dropped before that state is destroyed.
 */
#include "base/sqlite.h"

namespace trovex::sql {

Error sqlite_error(sqlite3* db, int rc) {
  // An extended code carries its primary code in the low byte: 2067 (SQLITE_CONSTRAINT_UNIQUE) &
  // 0xFF is 19 (SQLITE_CONSTRAINT), so it matches an `rc` of 19 and the finer code is reported.
  const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // The connection's message can belong to an older call when `rc` came from
  // an API that does not set it; the code's own text is always right.
  if (db != nullptr && (code & 0xFF) != (rc & 0xFF)) return Error::sqlite(rc, sqlite3_errstr(rc));
  return Error::sqlite(code, message);
}

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this check a self-move would finalise the statement it is meant to keep.
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

#define TROVEX_BIND(call)                                   \
  do {                                                      \
    const int rc = (call);                                  \
    if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc)); \
    return {};                                              \
  } while (false)

Status Statement::bind(int index, std::int64_t value) { TROVEX_BIND(sqlite3_bind_int64(stmt_, index, value)); }
Status Statement::bind(int index, double value) { TROVEX_BIND(sqlite3_bind_double(stmt_, index, value)); }
Status Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive this call. A view
  // with a null data pointer binds NULL, not empty text.
  TROVEX_BIND(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Status Statement::bind(int index, Null) { TROVEX_BIND(sqlite3_bind_null(stmt_, index)); }
Status Statement::bind_blob(int index, std::string_view bytes) {
  TROVEX_BIND(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}
#undef TROVEX_BIND

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite_error(db_, rc));
}

Status Statement::run() {
  while (TROVEX_TRY(step())) {
  }
  return {};
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps the bound values; clearing them stops the next user of a cached statement
  // from inheriting them.
  sqlite3_clear_bindings(stmt_);
}

std::string_view Statement::column_text(int column) const {
  // Text is fetched before its length because this call may convert the value to UTF-8, which
  // changes the byte count. The view lasts only until the next step, reset or finalise.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::optional<std::string> Statement::column_optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return std::string(column_text(column));
}

std::string_view Statement::column_blob(int column) const {
  const auto* blob = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  // SQLite returns null for a zero-length blob too, so NULL and an empty blob both read as an
  // empty view.
  if (blob == nullptr) return {};
  return {blob, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

CachedStatement::~CachedStatement() {
  // A moved-from holder still has `home_` but no statement, so only the last holder gives it back.
  if (home_ != nullptr && statement_.get() != nullptr) {
    statement_.reset();
    home_->give_back(std::move(sql_), std::move(statement_));
  }
}

std::optional<Statement> StatementCache::take(const std::string& sql) {
  const auto it = index_.find(sql);
  if (it == index_.end()) return std::nullopt;
  // The entry leaves the cache entirely, so two borrowers of the same text never share bindings or
  // a cursor.
  Statement statement = std::move(it->second->second);
  entries_.erase(it->second);
  index_.erase(it);
  return statement;
}

void StatementCache::give_back(std::string sql, Statement statement) {
  if (index_.contains(sql)) return;  // a second borrow of the same text: drop it
  entries_.emplace_front(std::move(sql), std::move(statement));
  // The key is a view into the list node's own string; nodes stay put when others come or go, so
  // keys and iterators remain valid.
  index_.emplace(entries_.front().first, entries_.begin());
  if (entries_.size() > kCapacity) {
    // A 17th entry pushes out the least recently returned one, index first, since its key views
    // the string about to be freed.
    index_.erase(entries_.back().first);
    entries_.pop_back();
  }
}

void StatementCache::clear() {
  index_.clear();
  entries_.clear();
}

Connection::State::~State() {
  // Cached statements must be finalised first, or sqlite3_close reports busy.
  cache.clear();
  // A statement still held elsewhere makes sqlite3_close refuse; sqlite3_close_v2 then defers the
  // close until that statement is finalised.
  if (db != nullptr && sqlite3_close(db) != SQLITE_OK) sqlite3_close_v2(db);
}

Result<Connection> Connection::open(const std::string& path, int flags) {
  // c_str() would end at the NUL and open a different path.
  if (path.find('\0') != std::string::npos) return fail("path holds a NUL character");
  Connection connection;
  connection.state_ = std::make_unique<State>();
  const int rc = sqlite3_open_v2(path.c_str(), &connection.state_->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which supplies the message here and is closed
    // by State's destructor.
    Error error = sqlite_error(connection.state_->db, rc);
    return fail(std::move(error));
  }
  sqlite3_extended_result_codes(connection.state_->db, 1);
  return connection;
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(raw(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return fail(error(rc));
  // Blank or comment-only text prepares with SQLITE_OK but no statement.
  if (stmt == nullptr) return fail("statement text holds no SQL statement");
  return Statement(raw(), stmt);
}

Result<CachedStatement> Connection::cached(std::string_view sql) {
  std::string key(sql);
  if (auto statement = state_->cache.take(key)) return CachedStatement(std::move(*statement), std::move(key), &state_->cache);
  auto statement = TROVEX_TRY(prepare(sql));
  return CachedStatement(std::move(statement), std::move(key), &state_->cache);
}

Status Connection::execute(std::string_view sql) {
  auto statement = TROVEX_TRY(prepare(sql));
  TROVEX_TRY(statement.step());
  return {};
}

void Connection::rollback_if_open() {
  // SQLite may already have rolled back by itself after some errors, so the transaction state is
  // checked first.
  if (state_ && in_transaction()) sqlite3_exec(raw(), "ROLLBACK", nullptr, nullptr, nullptr);
}

Status Connection::set_busy_timeout(int milliseconds) {
  const int rc = sqlite3_busy_timeout(raw(), milliseconds);
  if (rc != SQLITE_OK) return fail(error(rc));
  return {};
}

Result<Transaction> Transaction::begin(Connection& connection, std::string_view begin_sql) {
  TROVEX_TRY(connection.execute(begin_sql));
  return Transaction(&connection);
}

Transaction::~Transaction() {
  if (connection_ != nullptr) connection_->rollback_if_open();
}

Status commit_or_rollback(Connection& connection) {
  auto status = connection.execute("COMMIT");
  if (!status) connection.rollback_if_open();
  return status;
}

Status Transaction::commit() {
  Connection* connection = connection_;
  // Cleared before the COMMIT so the destructor has nothing left to roll back; a guard can
  // therefore commit only once.
  connection_ = nullptr;
  return commit_or_rollback(*connection);
}

}  // namespace trovex::sql
