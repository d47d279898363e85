/*
 * Opens the semantic store inside an index database and brings its tables up to the current
 * schema. open_semantic_store checks its arguments, opens a connection and runs the whole
 * migration in one immediate transaction; the scripts and column steps can be repeated on a file
 * that already has them. The triggers installed there keep the corpus revision and the dirty paths
 * in step with `files`. The remaining functions read the active fingerprint, replace the cached
 * graph and take the lock that keeps rebuilds apart.
 */
#include "trovex-service/store.h"

#include <array>

#include "base/text.h"
#include "trovex-core/reconcile/column_values.h"

namespace trovex {

namespace {

constexpr int kBusyTimeoutMs = 5000;
// New files start here; the opening then writes 6 and finally 8. No step
// ever writes 7.
constexpr std::int64_t kInitialVersion = 5;

// The CHECK on `singleton` limits the table to one row, and the guarded INSERT leaves an existing
// file's version alone. The 5 written here must agree with kInitialVersion, so that a new file
// skips the steps for older ones.
constexpr std::array<std::string_view, 2> kMetaScript = {
    "CREATE TABLE IF NOT EXISTS semantic_meta (\n"
    "  singleton INTEGER PRIMARY KEY CHECK (singleton=1),\n"
    "  schema_version INTEGER NOT NULL,\n"
    "  active_generation INTEGER,\n"
    "  corpus_revision INTEGER NOT NULL DEFAULT 0,\n"
    "  dirty_floor INTEGER NOT NULL DEFAULT 0)",
    "INSERT INTO semantic_meta(singleton,schema_version) SELECT 1,5\n"
    "  WHERE NOT EXISTS (SELECT 1 FROM semantic_meta)",
};

// The columns from `incremental` (generations) and `source_type` (chunks) on
// are added by ALTER TABLE below, so every file ends with one column order.
constexpr std::array<std::string_view, 2> kGenerationsAndChunksScript = {
    "CREATE TABLE IF NOT EXISTS semantic_generations (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  fingerprint TEXT NOT NULL,\n"
    "  dimensions INTEGER NOT NULL,\n"
    "  corpus_revision INTEGER NOT NULL DEFAULT 0,\n"
    "  ann_blob BLOB,\n"
    "  ann_sha256 TEXT)",
    "CREATE TABLE IF NOT EXISTS semantic_chunks (\n"
    "  generation INTEGER NOT NULL REFERENCES semantic_generations(id) ON DELETE CASCADE,\n"
    "  passage_id INTEGER NOT NULL,\n"
    "  ordinal INTEGER NOT NULL,\n"
    "  path TEXT NOT NULL,\n"
    "  kind TEXT NOT NULL,\n"
    "  number INTEGER NOT NULL,\n"
    "  content_hash TEXT NOT NULL,\n"
    "  start_byte INTEGER NOT NULL,\n"
    "  end_byte INTEGER NOT NULL,\n"
    "  snippet TEXT NOT NULL,\n"
    "  vector BLOB NOT NULL,\n"
    "  PRIMARY KEY (generation, passage_id, ordinal))",
};

// `add` runs only when the column is absent. SQLite accepts a NOT NULL column on an existing table
// only with a default that is not null, hence the defaults in the steps below.
struct ColumnStep {
  std::string_view table;
  std::string_view column;
  std::string_view add;
};

// Columns that files older than version 5 lack, in the order they are added.
constexpr std::array<ColumnStep, 6> kVersion5Columns = {{
    {"semantic_meta", "corpus_revision", "ALTER TABLE semantic_meta ADD COLUMN corpus_revision INTEGER NOT NULL DEFAULT 0"},
    {"semantic_meta", "dirty_floor", "ALTER TABLE semantic_meta ADD COLUMN dirty_floor INTEGER NOT NULL DEFAULT 0"},
    {"semantic_generations", "dimensions",
     "ALTER TABLE semantic_generations ADD COLUMN dimensions INTEGER NOT NULL DEFAULT 384"},
    {"semantic_generations", "corpus_revision",
     "ALTER TABLE semantic_generations ADD COLUMN corpus_revision INTEGER NOT NULL DEFAULT 0"},
    {"semantic_generations", "ann_blob", "ALTER TABLE semantic_generations ADD COLUMN ann_blob BLOB"},
    {"semantic_generations", "ann_sha256", "ALTER TABLE semantic_generations ADD COLUMN ann_sha256 TEXT"},
}};

// Older files may hold triggers under these names. They have to go first, because CREATE TRIGGER
// IF NOT EXISTS would keep the old bodies.
constexpr std::array<std::string_view, 3> kDropOldTriggers = {
    "DROP TRIGGER IF EXISTS semantic_files_insert",
    "DROP TRIGGER IF EXISTS semantic_files_update",
    "DROP TRIGGER IF EXISTS semantic_files_delete",
};

// Each change of a `files` row adds one to the corpus revision and stamps the
// paths it touched with the new revision; an update records the old path and
// then the new one.
constexpr std::array<std::string_view, 7> kVersion6Script = {
    "CREATE TABLE IF NOT EXISTS semantic_dirty_paths (\n"
    "  path TEXT PRIMARY KEY,\n"
    "  revision INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS semantic_dirty_revision ON semantic_dirty_paths(revision)",
    "CREATE INDEX IF NOT EXISTS semantic_chunk_path ON semantic_chunks(generation, path)",
    "CREATE TRIGGER IF NOT EXISTS semantic_files_insert AFTER INSERT ON files BEGIN\n"
    "  UPDATE semantic_meta SET corpus_revision=corpus_revision+1 WHERE singleton=1;\n"
    "  INSERT INTO semantic_dirty_paths(path,revision)\n"
    "    SELECT new.path,corpus_revision FROM semantic_meta WHERE singleton=1\n"
    "    ON CONFLICT(path) DO UPDATE SET revision=excluded.revision;\n"
    "END",
    "CREATE TRIGGER IF NOT EXISTS semantic_files_update AFTER UPDATE ON files BEGIN\n"
    "  UPDATE semantic_meta SET corpus_revision=corpus_revision+1 WHERE singleton=1;\n"
    "  INSERT INTO semantic_dirty_paths(path,revision)\n"
    "    SELECT old.path,corpus_revision FROM semantic_meta WHERE singleton=1\n"
    "    ON CONFLICT(path) DO UPDATE SET revision=excluded.revision;\n"
    "  INSERT INTO semantic_dirty_paths(path,revision)\n"
    "    SELECT new.path,corpus_revision FROM semantic_meta WHERE singleton=1\n"
    "    ON CONFLICT(path) DO UPDATE SET revision=excluded.revision;\n"
    "END",
    "CREATE TRIGGER IF NOT EXISTS semantic_files_delete AFTER DELETE ON files BEGIN\n"
    "  UPDATE semantic_meta SET corpus_revision=corpus_revision+1 WHERE singleton=1;\n"
    "  INSERT INTO semantic_dirty_paths(path,revision)\n"
    "    SELECT old.path,corpus_revision FROM semantic_meta WHERE singleton=1\n"
    "    ON CONFLICT(path) DO UPDATE SET revision=excluded.revision;\n"
    "END",
    "UPDATE semantic_meta SET schema_version=6 WHERE singleton=1",
};

// Chunks that exist already become 'text' and get null for size and time, which makes the semantic
// search skip its check against the disk for them.
constexpr std::array<ColumnStep, 3> kMediaColumns = {{
    {"semantic_chunks", "source_type", "ALTER TABLE semantic_chunks ADD COLUMN source_type TEXT NOT NULL DEFAULT 'text'"},
    {"semantic_chunks", "file_size", "ALTER TABLE semantic_chunks ADD COLUMN file_size INTEGER"},
    {"semantic_chunks", "file_mtime", "ALTER TABLE semantic_chunks ADD COLUMN file_mtime INTEGER"},
}};

// Rows disappear with their generation through the cascade, which SQLite carries out only on
// connections with foreign keys switched on.
constexpr std::string_view kMediaErrors =
    "CREATE TABLE IF NOT EXISTS semantic_media_errors (\n"
    "  generation INTEGER NOT NULL REFERENCES semantic_generations(id) ON DELETE CASCADE,\n"
    "  path TEXT NOT NULL,\n"
    "  message TEXT NOT NULL,\n"
    "  PRIMARY KEY (generation, path))";

// Chunks from before this step keep a null task_key, so they belong to no row of semantic_tasks.
constexpr std::array<ColumnStep, 3> kTaskColumns = {{
    {"semantic_generations", "incremental",
     "ALTER TABLE semantic_generations ADD COLUMN incremental INTEGER NOT NULL DEFAULT 0"},
    {"semantic_chunks", "task_key", "ALTER TABLE semantic_chunks ADD COLUMN task_key TEXT"},
    {"semantic_chunks", "file_change_revision",
     "ALTER TABLE semantic_chunks ADD COLUMN file_change_revision INTEGER NOT NULL DEFAULT 0"},
}};

// The primary key makes a task unique within its generation. The reuse index leaves the generation
// out, so a lookup by digests and policy can find tasks of other generations too. The version is
// written last.
constexpr std::array<std::string_view, 4> kTasksScript = {
    "CREATE TABLE IF NOT EXISTS semantic_tasks (\n"
    "  generation INTEGER NOT NULL REFERENCES semantic_generations(id) ON DELETE CASCADE,\n"
    "  task_key TEXT NOT NULL,\n"
    "  path TEXT NOT NULL,\n"
    "  source_type TEXT NOT NULL,\n"
    "  source_hash TEXT NOT NULL,\n"
    "  title_hash TEXT NOT NULL,\n"
    "  policy TEXT NOT NULL,\n"
    "  passage_id INTEGER NOT NULL,\n"
    "  state TEXT NOT NULL CHECK (state IN ('pending','running','done','failed')),\n"
    "  attempts INTEGER NOT NULL DEFAULT 0,\n"
    "  expected_chunks INTEGER,\n"
    "  message TEXT,\n"
    "  PRIMARY KEY (generation, task_key))",
    "CREATE INDEX IF NOT EXISTS semantic_task_reuse ON semantic_tasks(source_hash, title_hash, policy, source_type, state)",
    "CREATE INDEX IF NOT EXISTS semantic_chunk_task ON semantic_chunks(generation, task_key)",
    "UPDATE semantic_meta SET schema_version=8 WHERE singleton=1",
};

constexpr std::string_view kTableHasColumn = "SELECT EXISTS(SELECT 1 FROM pragma_table_info(?1) WHERE name=?2)";
constexpr std::string_view kChunksHaveColumn =
    "SELECT EXISTS(SELECT 1 FROM pragma_table_info('semantic_chunks') WHERE name=?1)";
constexpr std::string_view kSchemaVersion = "SELECT schema_version FROM semantic_meta WHERE singleton=1";
// The inner join gives no row when no generation is active, which
// read_active_generation_fingerprint turns into an empty optional.
constexpr std::string_view kActiveFingerprint =
    "SELECT g.fingerprint FROM semantic_meta m JOIN semantic_generations g ON g.id=m.active_generation "
    "WHERE m.singleton=1";

// Looks before adding because ALTER TABLE has no IF NOT EXISTS for columns and fails on a
// duplicate name. It stops at the first error and leaves undoing the earlier steps to the caller's
// transaction.
template <std::size_t N>
Status add_missing_columns(sql::Connection& connection, const std::array<ColumnStep, N>& steps) {
  for (const ColumnStep& step : steps) {
    const bool present = step.table == "semantic_chunks"
                             ? TROVEX_TRY(semantic_chunks_has_column(connection, step.column))
                             : TROVEX_TRY(table_has_column(connection, step.table, step.column));
    if (!present) TROVEX_TRY(connection.execute(step.add));
  }
  return {};
}

bool is_memory_path(const std::filesystem::path& path) { return path == std::filesystem::path(":memory:"); }

}  // namespace

Result<bool> table_has_column(sql::Connection& connection, std::string_view table, std::string_view column) {
  auto statement = TROVEX_TRY(connection.cached(kTableHasColumn));
  TROVEX_TRY(statement->bind_all(table, column));
  if (!TROVEX_TRY(statement->step())) return false;
  return TROVEX_TRY(sql::column_integer(*statement, 0)) != 0;
}

Result<bool> semantic_chunks_has_column(sql::Connection& connection, std::string_view column) {
  auto statement = TROVEX_TRY(connection.cached(kChunksHaveColumn));
  TROVEX_TRY(statement->bind(1, column));
  if (!TROVEX_TRY(statement->step())) return false;
  return TROVEX_TRY(sql::column_integer(*statement, 0)) != 0;
}

Result<std::int64_t> query_semantic_schema_version(sql::Connection& connection) {
  auto statement = TROVEX_TRY(connection.cached(kSchemaVersion));
  if (!TROVEX_TRY(statement->step())) return fail("Semantic schema version row is missing");
  return sql::column_integer(*statement, 0);
}

Status migrate_semantic_tasks_schema(sql::Connection& connection) {
  // The columns must come before the script, whose index semantic_chunk_task is built on
  // semantic_chunks.task_key.
  TROVEX_TRY(add_missing_columns(connection, kTaskColumns));
  return connection.execute_script(kTasksScript);
}

// Needs to run inside a transaction: it passes through intermediate versions, and a failure
// halfway is undone only by rolling back.
Status create_or_migrate_semantic_schema(sql::Connection& connection) {
  TROVEX_TRY(connection.execute_script(kMetaScript));
  const std::int64_t version = TROVEX_TRY(query_semantic_schema_version(connection));
  // Checked before the other tables are touched, so a file with a newer schema is refused instead
  // of being altered.
  if (version < 1 || version > kSemanticSchemaVersion) return failf("Unsupported semantic schema version {}", version);
  // Creates what is missing but does not change tables that exist, which is why older files also
  // need the column steps.
  TROVEX_TRY(connection.execute_script(kGenerationsAndChunksScript));
  // A version 3 file, for example, gets the columns it lacks and loses its old triggers here;
  // files at 5 or above go straight on.
  if (version < kInitialVersion) {
    TROVEX_TRY(add_missing_columns(connection, kVersion5Columns));
    TROVEX_TRY(connection.execute_script(kDropOldTriggers));
  }
  // Runs at each open, even on a file already at version 8. It sets the version back to 6, and the
  // last script raises it to 8 again; within one transaction, other connections do not see the
  // value in between.
  TROVEX_TRY(connection.execute_script(kVersion6Script));
  TROVEX_TRY(add_missing_columns(connection, kMediaColumns));
  TROVEX_TRY(connection.execute(kMediaErrors));
  return migrate_semantic_tasks_schema(connection);
}

Result<SemanticStore> open_semantic_store(const std::filesystem::path& path, std::uint64_t dimensions) {
  if (dimensions < 1 || dimensions > kMaxEmbeddingDimensions) {
    return fail("Embedding dimensions must be between 1 and 4096");
  }
  // An in-memory database belongs to the connection that opened it, so this one would not contain
  // the `files` table made by the lexical open.
  if (is_memory_path(path)) return fail("Hybrid search requires a persistent database path");
  if (!is_valid_utf8(path.native())) return fail("Database path is not valid UTF-8");

  // Every early return drops `connection`, which closes it.
  sql::Connection connection = TROVEX_TRY(sql::Connection::open(path.native()));
  // Set before the immediate transaction below, so that a lock held by another connection is
  // waited for instead of failing at once.
  TROVEX_TRY(connection.set_busy_timeout(kBusyTimeoutMs));
  // Outside any transaction: inside one the pragma does nothing.
  TROVEX_TRY(connection.execute("PRAGMA foreign_keys=ON"));
  // Immediate mode takes the write lock before the version is read. Two processes opening the same
  // old file therefore migrate one after the other, and the second sees the first one's result.
  TROVEX_TRY(in_store_transaction(connection, BeginMode::kImmediate,
                                  [&] { return create_or_migrate_semantic_schema(connection); }));

  // Only after the commit: a failure here leaves the schema work committed.
  const std::filesystem::path canonical = TROVEX_TRY(platform::canonicalize(path));
  SemanticStore store;
  // Built from the canonical path so that different spellings of one database, such as a relative
  // path or a link, share one lock. "/data/index.db" gives "/data/index.db.semantic.lock".
  store.lock_path = path_to_text(canonical) + ".semantic.lock";
  store.connection = std::move(connection);
  store.dimensions = dimensions;
  return store;
}

Result<std::optional<std::string>> read_active_generation_fingerprint(SemanticStore& store) {
  auto statement = TROVEX_TRY(store.connection.cached(kActiveFingerprint));
  if (!TROVEX_TRY(statement->step())) return std::optional<std::string>();
  return std::optional<std::string>(TROVEX_TRY(sql::column_string(*statement, 0)));
}

// The two caches are changed together: eligible sets resolved before the swap must not be applied
// to the new graph.
void replace_cached_graph(SemanticStore& store, std::int64_t generation, SharedGraph graph) {
  store.cached_graph = CachedGraph{generation, std::move(graph)};
  store.eligibility_cache.reset();
}

Status commit_store_transaction(sql::Connection& connection) { return sql::commit_or_rollback(connection); }

Result<RebuildLock> acquire_rebuild_lock(const SemanticStore& store) {
  auto file = platform::FileLock::try_acquire(store.lock_path);
  if (!file) {
    // A lock held elsewhere gets its own message, so the caller can tell a running rebuild from
    // other I/O failures, which pass through unchanged.
    if (file.error().io_code() == platform::FileLock::kAlreadyLocked) {
      return fail(std::move(file.error()).context("Another semantic rebuild is running"));
    }
    return fail(std::move(file.error()));
  }
  // The lock moves into the result, so the caller owns it and must keep it for as long as other
  // rebuilds have to stay out.
  return RebuildLock{.lock_path = store.lock_path, .file = std::move(*file)};
}

}  // namespace trovex
