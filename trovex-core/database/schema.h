// The lexical schema's version and its upgrade to the current version.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/sqlite.h"

namespace trovex {

// "PRAGMA user_version": the schema version of the open database.
Result<std::int64_t> read_user_version(sql::Connection& connection);
// Whether `files` already has the column of the version-12 and -13 steps.
Result<bool> files_has_extracted_sha256(sql::Connection& connection);
Result<bool> files_has_change_revision(sql::Connection& connection);

// Brings the lexical schema of an open connection to the current version:
// sets the busy timeout, refuses unknown versions, and runs every upgrade
// step in one "BEGIN IMMEDIATE" transaction. A database already current is
// not written at all (no journal-mode statement, no transaction).
Status prepare_search_schema(sql::Connection& connection);

}  // namespace trovex
