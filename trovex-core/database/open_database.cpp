#include <cstdlib>
#include <utility>

#include "base/platform/fs.h"
#include "trovex-core/database/index_handle.h"
#include "trovex-core/database/schema.h"

namespace trovex {

namespace {

bool is_memory_path(const std::filesystem::path& path) {
  static const std::filesystem::path memory(":memory:");
  return path == memory;
}

}  // namespace

Result<ExtractionWorker> resolve_extraction_worker() {
  ExtractionWorker worker;
  worker.deadline = std::chrono::seconds(30);
  // Taken as set: a bad value shows only when a worker run starts it.
  if (const char* configured = std::getenv("TROVEX_EXTRACT_WORKER"); configured != nullptr) {
    worker.executable = configured;
    return worker;
  }
  std::filesystem::path executable = TROVEX_TRY(platform::current_executable());
  executable.replace_filename(platform::executable_name("trovex-extract-worker"));
  worker.executable = std::move(executable);
  return worker;
}

Result<IndexHandle> open_search_database(const std::filesystem::path& path) {
  // Every early return below drops `connection`, which closes it.
  sql::Connection connection =
      TROVEX_TRY_CTX(sql::Connection::open(path.native()), "open search database");

  // Canonicalised only now: the open has created the file.
  std::optional<std::filesystem::path> database_path;
  if (!is_memory_path(path)) {
    database_path = TROVEX_TRY_CTX(platform::canonicalize(path), "resolve database path");
  }

  TROVEX_TRY(prepare_search_schema(connection));
  ExtractionWorker worker = TROVEX_TRY(resolve_extraction_worker());
  return IndexHandle{
      .database_path = std::move(database_path),
      .extraction_worker = std::move(worker),
      .connection = std::move(connection),
      .name_frequency_cache = {},
  };
}

}  // namespace trovex
