// The semantic side of the index: its own connection to the database file,
// the semantic tables and their migrations, and the one transaction shape
// every write to those tables follows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/platform/fs.h"
#include "base/sqlite.h"
#include "trovex-service/prepared_graph.h"
#include "trovex-service/eligibility.h"

namespace trovex {

inline constexpr std::int64_t kSemanticSchemaVersion = 8;
inline constexpr std::uint64_t kMaxEmbeddingDimensions = 4096;
// Chunks of one source, chunks of one generation, tasks of one run.
inline constexpr std::uint64_t kSemanticChunkBudget = 100'000;
inline constexpr std::uint64_t kSourceTaskBudget = 100'000;

struct SemanticStore {
  // The canonical database path followed by ".semantic.lock".
  std::string lock_path;
  // Used by one thread at a time; a plain BEGIN is BEGIN DEFERRED.
  sql::Connection connection;
  std::uint64_t dimensions = 0;
  // Graphs activation built in this process; shared with nothing else.
  std::shared_ptr<PreparedGraphRegistry> registry = new_prepared_graph_registry();
  // The graph of the active generation, once built or loaded.
  std::optional<CachedGraph> cached_graph;
  // The eligible chunks of the last search's filters.
  std::optional<EligibilityCache> eligibility_cache;
};

// After activation switched to `generation`: its graph becomes the cached
// one, and whatever was cached for earlier generations (their graph, the
// eligible chunks, whose row ids are theirs) is dropped.
void replace_cached_graph(SemanticStore& store, std::int64_t generation, SharedGraph graph);

// Opens the semantic side of the index at `path`: creates the semantic tables
// and the triggers on `files` when missing and migrates older versions to the
// current one, all in one transaction.
Result<SemanticStore> open_semantic_store(const std::filesystem::path& path, std::uint64_t dimensions);

// The schema steps of the opening on a connection already inside its
// transaction: from whatever semantic version the file holds to the current
// one. Exposed so that the lexical tests can run on a database carrying the
// semantic schema, including an in-memory one.
Status create_or_migrate_semantic_schema(sql::Connection& connection);
Status migrate_semantic_tasks_schema(sql::Connection& connection);

Result<bool> table_has_column(sql::Connection& connection, std::string_view table, std::string_view column);
Result<bool> semantic_chunks_has_column(sql::Connection& connection, std::string_view column);
Result<std::int64_t> query_semantic_schema_version(sql::Connection& connection);

// The stored fingerprint of the active generation; absent when none is active.
Result<std::optional<std::string>> read_active_generation_fingerprint(SemanticStore& store);

// "COMMIT"; when that fails while the connection is still inside the
// transaction, "ROLLBACK" (its own failure ignored) and the COMMIT failure.
Status commit_store_transaction(sql::Connection& connection);

enum class BeginMode { kDeferred, kImmediate };

// Every write to the semantic tables: BEGIN (deferred or immediate), `work`,
// then commit_store_transaction. When `work` fails the transaction is rolled
// back, but only while the connection is still inside it; a failure of BEGIN
// itself is returned without a rollback.
template <class Work>
auto in_store_transaction(sql::Connection& connection, BeginMode mode, Work&& work)
    -> std::invoke_result_t<Work&> {
  auto transaction = TROVEX_TRY(
      sql::Transaction::begin(connection, mode == BeginMode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  auto result = work();
  // A failed result leaves `transaction` to roll back when it is dropped.
  if (!result) return result;
  TROVEX_TRY(transaction.commit());
  return result;
}

// The exclusive rebuild lock of one index, held for a whole semantic indexing
// run, across processes.
struct RebuildLock {
  std::string lock_path;
  platform::FileLock file;
};

// Takes the store's rebuild lock without waiting; "Another semantic rebuild is
// running" (with the system's error as its cause) when another holder has it.
Result<RebuildLock> acquire_rebuild_lock(const SemanticStore& store);

}  // namespace trovex
