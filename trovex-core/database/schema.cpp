#include "trovex-core/database/schema.h"

#include <string>
#include <string_view>

#include "trovex-core/database/code_files.h"
#include "trovex-core/database/schema_scripts.h"

namespace trovex {

namespace {

constexpr int kBusyTimeoutMs = 5000;

Result<std::int64_t> query_int64(sql::Connection& connection, std::string_view query) {
  auto statement = TROVEX_TRY(connection.prepare(query));
  if (!TROVEX_TRY(statement.step())) return failf("no row from \"{}\"", query);
  return statement.column_int64(0);
}

bool is_supported(std::int64_t version) { return version >= 0 && version <= schema::kCurrentVersion; }

// Steps of the upgrade for a database at `version`, inside the caller's
// transaction. Scripts that always run are idempotent (IF NOT EXISTS, INSERT
// OR IGNORE, column checks), so a file upgraded meanwhile by another process
// is left as it is.
Status run_upgrade_steps(sql::Connection& connection, std::int64_t version) {
  TROVEX_TRY(connection.execute_script(schema::kBaseScript));
  if (version == 1) TROVEX_TRY(connection.execute_script(schema::kVersion2Script));
  if (version >= 1 && version <= 3) TROVEX_TRY(connection.execute(schema::kAddExtractionError));
  TROVEX_TRY(connection.execute_script(schema::kFirstPassageScript));
  // Every file is extracted again once extraction errors are recorded.
  if (version >= 1 && version <= 3) TROVEX_TRY(connection.execute(schema::kResetAllMtimes));
  if (version <= 4) TROVEX_TRY(connection.execute_script(schema::kVersion5Script));
  if (version <= 5) TROVEX_TRY(connection.execute_script(schema::kVersion6Script));
  TROVEX_TRY(connection.execute_script(schema::kVersion9Script));
  TROVEX_TRY(connection.execute_script(schema::kVersion10Script));
  if (version <= 10) {
    std::string reset_code_files(schema::kResetCodeFileMtimesPrefix);
    reset_code_files += code_file_sql_filter();
    TROVEX_TRY(connection.execute(reset_code_files));
  }
  if (!TROVEX_TRY(files_has_extracted_sha256(connection))) TROVEX_TRY(connection.execute(schema::kAddExtractedSha256));
  if (!TROVEX_TRY(files_has_change_revision(connection))) TROVEX_TRY(connection.execute(schema::kAddChangeRevision));
  TROVEX_TRY(connection.execute(schema::kSetCurrentVersion));
  return {};
}

}  // namespace

Result<std::int64_t> read_user_version(sql::Connection& connection) {
  return query_int64(connection, schema::kReadUserVersion);
}

Result<bool> files_has_extracted_sha256(sql::Connection& connection) {
  return TROVEX_TRY(query_int64(connection, schema::kFilesHasExtractedSha256)) != 0;
}

Result<bool> files_has_change_revision(sql::Connection& connection) {
  return TROVEX_TRY(query_int64(connection, schema::kFilesHasChangeRevision)) != 0;
}

Status prepare_search_schema(sql::Connection& connection) {
  TROVEX_TRY(connection.set_busy_timeout(kBusyTimeoutMs));
  const std::int64_t first = TROVEX_TRY(read_user_version(connection));
  if (!is_supported(first)) {
    return failf("unsupported database version {}; expected {}", first, schema::kCurrentVersion);
  }
  // A current database must not be written: not even the journal mode.
  if (first == schema::kCurrentVersion) return {};

  // The journal mode is a property of the file; an in-memory database keeps
  // its memory journal and the result row is ignored either way.
  TROVEX_TRY(connection.execute(schema::kEnableWal));
  auto transaction = TROVEX_TRY(sql::Transaction::begin(connection, schema::kBeginImmediate));
  // Another process may have upgraded the file while this one waited for the
  // write lock.
  const std::int64_t version = TROVEX_TRY(read_user_version(connection));
  if (!is_supported(version)) return failf("unsupported database version {}", version);
  TROVEX_TRY(run_upgrade_steps(connection, version));
  return transaction.commit();
}

}  // namespace trovex
