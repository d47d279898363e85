// Typed reads of result columns: a value of another storage class, or one out
// of range for its target, is an error rather than a silent conversion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/sqlite.h"

namespace trovex::sql {

Result<std::int64_t> column_integer(const Statement& statement, int column);
Result<std::uint64_t> column_unsigned(const Statement& statement, int column);
Result<std::uint32_t> column_u32(const Statement& statement, int column);
Result<std::string> column_string(const Statement& statement, int column);
Result<std::optional<std::string>> column_optional_string(const Statement& statement, int column);

}  // namespace trovex::sql
