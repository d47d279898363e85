// A thin RAII layer over SQLite: connection, statement, a 16-entry LRU cache of
// prepared statements and a transaction guard.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace trovex::sql {

// SQLite's error for `rc` on `db`, with its extended code and message.
Error sqlite_error(sqlite3* db, int rc);

struct Null {};

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  sqlite3_stmt* get() const { return stmt_; }

  Status bind(int index, std::int64_t value);
  Status bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Status bind(int index, double value);
  Status bind(int index, std::string_view text);
  Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Status bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Status bind(int index, Null);
  Status bind_blob(int index, std::string_view bytes);
  template <class T>
  Status bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, Null{});
  }
  // Binds ?1, ?2, ... in order.
  template <class... Args>
  Status bind_all(const Args&... args) {
    int index = 0;
    Status status;
    ((status = status ? bind(++index, args) : status), ...);
    return status;
  }

  // true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end, ignoring rows.
  Status run();
  void reset();

  int column_count() const { return sqlite3_column_count(stmt_); }
  bool is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  std::int64_t column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }
  double column_double(int column) const { return sqlite3_column_double(stmt_, column); }
  std::string_view column_text(int column) const;
  std::optional<std::string> column_optional_text(int column) const;
  std::string_view column_blob(int column) const;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class StatementCache;

// A statement borrowed from the cache; reset and handed back when dropped.
class CachedStatement {
 public:
  CachedStatement(Statement statement, std::string sql, StatementCache* home)
      : statement_(std::move(statement)), sql_(std::move(sql)), home_(home) {}
  CachedStatement(CachedStatement&&) noexcept = default;
  CachedStatement& operator=(CachedStatement&&) = delete;
  ~CachedStatement();
  Statement* operator->() { return &statement_; }
  Statement& operator*() { return statement_; }

 private:
  Statement statement_;
  std::string sql_;
  StatementCache* home_;
};

class StatementCache {
 public:
  static constexpr std::size_t kCapacity = 16;
  std::optional<Statement> take(const std::string& sql);
  void give_back(std::string sql, Statement statement);
  void clear();
  std::size_t size() const { return entries_.size(); }

 private:
  using Entry = std::pair<std::string, Statement>;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

class Connection {
 public:
  // Default flags of the index: read-write, create, URI names, no mutex.
  static constexpr int kDefaultFlags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

  static Result<Connection> open(const std::string& path, int flags = kDefaultFlags);

  Connection() = default;
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection() = default;

  sqlite3* raw() const { return state_ ? state_->db : nullptr; }
  explicit operator bool() const { return state_ != nullptr; }

  Result<Statement> prepare(std::string_view sql);
  // A prepared statement from the cache, prepared and cached on first use.
  Result<CachedStatement> cached(std::string_view sql);
  // Prepares and steps one statement once; a returned row is ignored.
  Status execute(std::string_view sql);
  // Runs each statement of `statements` in order, stopping at the first failure.
  template <class Range>
  Status execute_script(const Range& statements) {
    for (const auto& statement : statements) TROVEX_TRY(execute(statement));
    return {};
  }

  bool in_transaction() const { return sqlite3_get_autocommit(raw()) == 0; }
  // "ROLLBACK" when still inside a transaction; its own failure is ignored.
  void rollback_if_open();
  Status set_busy_timeout(int milliseconds);
  std::size_t cached_statements() const { return state_->cache.size(); }
  Error error(int rc) const { return sqlite_error(raw(), rc); }

 private:
  struct State {
    sqlite3* db = nullptr;
    StatementCache cache;
    ~State();
  };
  std::unique_ptr<State> state_;
};

// "COMMIT"; when that fails while the connection is still inside the
// transaction, "ROLLBACK" (its own failure ignored) and the COMMIT failure.
Status commit_or_rollback(Connection& connection);

// BEGIN … COMMIT; the destructor rolls back a transaction still open.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& connection, std::string_view begin_sql);
  Transaction(Transaction&& other) noexcept : connection_(other.connection_) { other.connection_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  // "COMMIT"; on failure rolls back when the connection is still inside it.
  Status commit();

 private:
  explicit Transaction(Connection* connection) : connection_(connection) {}
  Connection* connection_;
};

}  // namespace trovex::sql
