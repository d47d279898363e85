/*
 * Reads single result columns strictly, by checking the storage class SQLite reports before taking
 * the value. The integer readers share one path: column_integer checks the class and the narrower
 * ones then test the range of the 64-bit value it returned. Failures come back as SQLITE_MISMATCH
 * errors that name the column index. The statement must already have been stepped onto a row.
 */
#include "trovex-core/reconcile/column_values.h"

#include <limits>

namespace trovex::sql {

namespace {

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// sqlite3_column_name may return null, so a missing name is printed as empty text.
std::unexpected<Error> type_error(const Statement& statement, int column, int type) {
  const char* name = sqlite3_column_name(statement.get(), column);
  return fail(Error::sqlite(SQLITE_MISMATCH, fmt::format("Invalid column type {} at index: {}, name: {}",
                                                         storage_class_name(type), column, name ? name : "")));
}

std::unexpected<Error> range_error(int column, std::int64_t value) {
  return fail(Error::sqlite(SQLITE_MISMATCH, fmt::format("Integer {} out of range at index {}", value, column)));
}

}  // namespace

Result<std::int64_t> column_integer(const Statement& statement, int column) {
  // The class is asked for before the value is read, because SQLite leaves the reported type
  // undefined once a conversion has taken place.
  const int type = sqlite3_column_type(statement.get(), column);
  if (type != SQLITE_INTEGER) return type_error(statement, column, type);
  return statement.column_int64(column);
}

Result<std::uint64_t> column_unsigned(const Statement& statement, int column) {
  const std::int64_t value = TROVEX_TRY(column_integer(statement, column));
  if (value < 0) return range_error(column, value);
  return static_cast<std::uint64_t>(value);
}

Result<std::uint32_t> column_u32(const Statement& statement, int column) {
  const std::int64_t value = TROVEX_TRY(column_integer(statement, column));
  // The comparison is made in 64 bits, before narrowing: 4294967295 passes, 4294967296 is an error
  // instead of wrapping to 0.
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) return range_error(column, value);
  return static_cast<std::uint32_t>(value);
}

Result<std::string> column_string(const Statement& statement, int column) {
  const int type = sqlite3_column_type(statement.get(), column);
  if (type != SQLITE_TEXT) return type_error(statement, column, type);
  return std::string(statement.column_text(column));
}

Result<std::optional<std::string>> column_optional_string(const Statement& statement, int column) {
  // Only SQL NULL becomes an absent value; an empty text stays a present, empty string.
  if (statement.is_null(column)) return std::optional<std::string>();
  return std::optional<std::string>(TROVEX_TRY(column_string(statement, column)));
}

}  // namespace trovex::sql
