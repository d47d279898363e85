/*
 * Makes a staged generation the active one and removes the rest. The slow part comes first and
 * without the write lock: the graph is built and serialized and the source files are fingerprinted
 * again. A write transaction then repeats the database checks, stores the graph and switches over.
 * The prepared graph is registered before that transaction and committed only after it succeeds,
 * so a failed switch leaves neither a registered nor a cached graph for this generation.
 */
#include "trovex-service/activation.h"

#include "trovex-core/reconcile/column_values.h"
#include "trovex-service/ann_graph.h"

namespace trovex {

namespace {

// Yields 1 when a task breaks the rule. A done task that expects 3 chunks but has 2 is incomplete,
// and so is a failed one with a chunk left. The NULL test is needed because comparing with NULL is
// never true in SQL.
constexpr std::string_view kIncompleteTasks =
    "SELECT EXISTS(SELECT 1 FROM semantic_tasks t WHERE t.generation=?1 AND ("
    "t.state NOT IN ('done','failed') "
    "OR (t.state='done' AND (t.expected_chunks IS NULL OR t.expected_chunks!=("
    "SELECT count(*) FROM semantic_chunks c WHERE c.generation=t.generation AND c.task_key=t.task_key))) "
    "OR (t.state='failed' AND EXISTS(SELECT 1 FROM semantic_chunks c "
    "WHERE c.generation=t.generation AND c.task_key=t.task_key))))";
// The left join keeps chunks that have no task row at all, which a search starting from the tasks
// cannot find; their state is NULL and has to be tested for by itself.
constexpr std::string_view kOrphanChunks =
    "SELECT EXISTS(SELECT 1 FROM semantic_chunks c LEFT JOIN semantic_tasks t ON t.generation=c.generation AND "
    "t.task_key=c.task_key WHERE c.generation=?1 AND (t.state IS NULL OR t.state!='done'))";
constexpr std::string_view kGenerationFingerprint = "SELECT fingerprint FROM semantic_generations WHERE id=?1";
constexpr std::string_view kCorpusRevision = "SELECT corpus_revision FROM semantic_meta WHERE singleton=1";
constexpr std::string_view kGenerationExists = "SELECT EXISTS(SELECT 1 FROM semantic_generations WHERE id=?1)";
constexpr std::string_view kStoreBlob = "UPDATE semantic_generations SET ann_blob=?1,ann_sha256=?2 WHERE id=?3";
constexpr std::string_view kSetActive = "UPDATE semantic_meta SET active_generation=?1 WHERE singleton=1";
constexpr std::string_view kDeleteOthers = "DELETE FROM semantic_generations WHERE id!=?1";
// Dirty paths of the last 100,000 revisions survive; the floor never falls.
constexpr std::string_view kTrimDirtyPaths =
    "UPDATE semantic_meta SET dirty_floor=max(dirty_floor,corpus_revision-100000) WHERE singleton=1;\n"
    "            DELETE FROM semantic_dirty_paths WHERE revision<(SELECT dirty_floor FROM semantic_meta WHERE "
    "singleton=1);";

Result<bool> query_flag(sql::Connection& connection, std::string_view sql, std::int64_t generation) {
  auto statement = TROVEX_TRY(connection.cached(sql));
  TROVEX_TRY(statement->bind(1, generation));
  if (!TROVEX_TRY(statement->step())) return false;
  return statement->column_int64(0) != 0;
}

// Both the hash and the modification time must match, so a file rewritten with the same bytes also
// counts as changed.
Status prove_unchanged(const media::MediaFingerprint& recorded) {
  // The recorded size is the budget: a file that grew fails there.
  const media::MediaFingerprint now = TROVEX_TRY(media::fingerprint_media_file(recorded.path, recorded.size));
  if (now.sha256 != recorded.sha256 || now.mtime_ns != recorded.mtime_ns) {
    return fail("Source changed during semantic indexing; retry required");
  }
  return {};
}

Status run_batch(sql::Connection& connection, std::string_view script) {
  char* message = nullptr;
  // sqlite3_exec needs a terminated string, which a string_view does not promise. It is used
  // because the script holds two statements.
  const std::string text(script);
  const int rc = sqlite3_exec(connection.raw(), text.c_str(), nullptr, nullptr, &message);
  sqlite3_free(message);
  if (rc != SQLITE_OK) return fail(connection.error(rc));
  return {};
}

// Has to run inside the write transaction: the checks at the top hold for the updates below only
// while no other writer can come between them.
Status switch_generation(SemanticStore& store, std::int64_t generation, std::int64_t expected_revision,
                         const SerializedGraph& serialized) {
  sql::Connection& connection = store.connection;
  {
    auto statement = TROVEX_TRY(connection.cached(kCorpusRevision));
    if (!TROVEX_TRY(statement->step())) return fail("Semantic metadata row is missing");
    // If the graph was prepared for revision 41 and the corpus is now at 42, the switch is
    // refused.
    if (TROVEX_TRY(sql::column_integer(*statement, 0)) != expected_revision) {
      return fail("Indexed corpus changed during semantic rebuild; retry required");
    }
  }
  // Repeated although the caller has checked already, since that was before the lock and rows may
  // have changed in between.
  TROVEX_TRY(check_generation_complete(connection, generation));
  // A generation without any rows passes the check above, and an UPDATE that matches no row still
  // succeeds. Without this test the deletion below would remove all generations.
  if (!TROVEX_TRY(query_flag(connection, kGenerationExists, generation))) return fail("Missing staging generation");
  {
    auto statement = TROVEX_TRY(connection.cached(kStoreBlob));
    TROVEX_TRY(statement->bind_blob(1, serialized.blob));
    TROVEX_TRY(statement->bind(2, serialized.sha256));
    TROVEX_TRY(statement->bind(3, generation));
    TROVEX_TRY(statement->run());
  }
  // Activation goes first, so the metadata does not point at a deleted generation in between.
  for (const std::string_view sql : {kSetActive, kDeleteOthers}) {
    auto statement = TROVEX_TRY(connection.cached(sql));
    TROVEX_TRY(statement->bind(1, generation));
    TROVEX_TRY(statement->run());
  }
  // At revision 250,000 with a floor of 120,000, the floor rises to 150,000 and older dirty paths
  // go. At revision 40,000 the candidate is negative and the floor stays.
  return run_batch(connection, kTrimDirtyPaths);
}

}  // namespace

Status check_generation_complete(sql::Connection& connection, std::int64_t generation) {
  if (TROVEX_TRY(query_flag(connection, kIncompleteTasks, generation))) {
    return fail("Semantic generation contains incomplete source tasks");
  }
  if (TROVEX_TRY(query_flag(connection, kOrphanChunks, generation))) {
    return fail("Semantic generation contains chunks without completed sources");
  }
  return {};
}

Status activate_generation(SemanticStore& store, std::int64_t generation, std::int64_t expected_revision,
                           std::span<const media::MediaFingerprint> media_fingerprints,
                           const DocumentFingerprints& document_fingerprints) {
  // The expensive steps run before the write lock is taken.
  TROVEX_TRY(check_generation_complete(store.connection, generation));
  AnnIndex index = TROVEX_TRY(build_ann_index(store, generation));
  SerializedGraph serialized = TROVEX_TRY(serialize_ann_index(index));
  // Done after the graph is built, so that a source edited during the long build is noticed as
  // well.
  for (const media::MediaFingerprint& recorded : media_fingerprints) TROVEX_TRY(prove_unchanged(recorded));
  for (const auto& [path, recorded] : document_fingerprints) TROVEX_TRY(prove_unchanged(recorded));

  std::string fingerprint;
  {
    auto statement = TROVEX_TRY(store.connection.cached(kGenerationFingerprint));
    TROVEX_TRY(statement->bind(1, generation));
    if (!TROVEX_TRY(statement->step())) return fail("Missing staging generation");
    fingerprint = TROVEX_TRY(sql::column_string(*statement, 0));
  }

  // Registered before the transaction; every failure from here on drops the
  // guard uncommitted, which takes the entry out again.
  SharedGraph graph = make_prepared_graph(std::move(index));
  PreparedGraphGuard guard = TROVEX_TRY(
      register_prepared_graph(store.registry, generation, std::move(fingerprint), serialized.sha256, graph));
  TROVEX_TRY(in_store_transaction(store.connection, BeginMode::kImmediate, [&] {
    return switch_generation(store, generation, expected_revision, serialized);
  }));
  // Only reached once the transaction has succeeded; committing earlier would keep a graph
  // registered that the database does not hold.
  commit_prepared_graph(std::move(guard));
  replace_cached_graph(store, generation, std::move(graph));
  return {};
}

}  // namespace trovex
