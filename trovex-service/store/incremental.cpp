/*
 * Keeps a staging generation usable from one indexing run to the next, so chunks already stored
 * for unchanged sources need not be produced again. Preparation picks or creates the generation
 * and repairs its task states, discovery rebuilds its task list from the plan, and reconciliation
 * removes what the run no longer names. Discovery and reconciliation both compare the corpus
 * revision with the run's start before they write. Discovery works through temporary tables: it
 * copies the finished work there, empties the generation, then writes back what the plan can
 * reuse. The SQL constants share numbered parameters, with the generation as ?1 in the statements
 * that go through the small helpers.
 */
#include "trovex-service/store/incremental.h"

#include <array>
#include <vector>

#include "trovex-core/reconcile/column_values.h"
#include "trovex-service/store/tasks.h"

namespace trovex {

namespace {

// No active generation counts as id -1.
#define TROVEX_ACTIVE_ID "coalesce((SELECT active_generation FROM semantic_meta WHERE singleton=1),-1)"

// The -1 fallback in the active id matters here: comparing id with NULL would give NULL, and no
// staging row could be found before the first activation.
constexpr std::string_view kFindStaging =
    "SELECT id FROM semantic_generations WHERE id!=" TROVEX_ACTIVE_ID
    " AND fingerprint=?1 AND dimensions=?2 AND incremental=1 ORDER BY id DESC LIMIT 1";
// Selecting from the metadata row copies its revision in the same statement. If that row is
// absent, nothing is inserted and no error is raised, which is why the caller checks the number of
// changed rows.
constexpr std::string_view kCreateStaging =
    "INSERT INTO semantic_generations(fingerprint,dimensions,corpus_revision,incremental) "
    "SELECT ?1,?2,corpus_revision,1 FROM semantic_meta WHERE singleton=1";
// Spares two rows, the generation passed as ?1 and the active one, so a rebuild in progress leaves
// the active generation in place.
constexpr std::string_view kDeleteOtherGenerations =
    "DELETE FROM semantic_generations WHERE id!=?1 AND id!=" TROVEX_ACTIVE_ID;
// A 'done' state counts only if the recorded number equals the chunks labelled with the task's
// key. A task with expected_chunks 3 and two labelled chunks goes back to 'pending', and so does
// one with no recorded number.
constexpr std::string_view kResetMiscounted =
    "UPDATE semantic_tasks SET state='pending',expected_chunks=NULL WHERE generation=?1 AND state='done' "
    "AND (expected_chunks IS NULL OR expected_chunks!=(SELECT count(*) FROM semantic_chunks c "
    "WHERE c.generation=?1 AND c.task_key=semantic_tasks.task_key))";
// The separate NULL test is needed because NULL NOT IN (a non-empty list) gives NULL, which would
// leave unlabelled chunks in place.
constexpr std::string_view kDeleteUnlabelledChunks =
    "DELETE FROM semantic_chunks WHERE generation=?1 AND (task_key IS NULL OR task_key NOT IN "
    "(SELECT task_key FROM semantic_tasks WHERE generation=?1 AND state='done'))";
// Covers 'running' and 'failed' rows as well as 'pending' ones. The attempts column is left alone,
// so the tally carries on across runs.
constexpr std::string_view kResetUnfinished =
    "UPDATE semantic_tasks SET state='pending',expected_chunks=NULL,message=NULL WHERE generation=?1 AND state!='done'";

constexpr std::string_view kCorpusRevision = "SELECT corpus_revision FROM semantic_meta WHERE singleton=1";
constexpr std::string_view kActiveGeneration = "SELECT " TROVEX_ACTIVE_ID;
constexpr std::string_view kCountChunks = "SELECT count(*) FROM semantic_chunks WHERE generation=?1";

#undef TROVEX_ACTIVE_ID

// Snapshots live in the temporary file, not in memory (see temp_store).
constexpr std::array<std::string_view, 6> kDiscoveryTables = {
    "CREATE TEMP TABLE IF NOT EXISTS semantic_discovery_tasks (\n"
    "  task_key TEXT PRIMARY KEY, path TEXT NOT NULL, source_type TEXT NOT NULL, source_hash TEXT NOT NULL,\n"
    "  title_hash TEXT NOT NULL, policy TEXT NOT NULL, passage_id INTEGER NOT NULL)",
    "CREATE TEMP TABLE IF NOT EXISTS semantic_prune_tasks AS SELECT * FROM main.semantic_tasks WHERE 0",
    "CREATE TEMP TABLE IF NOT EXISTS semantic_prune_chunks AS SELECT * FROM main.semantic_chunks WHERE 0",
    "DELETE FROM temp.semantic_discovery_tasks",
    "DELETE FROM temp.semantic_prune_tasks",
    "DELETE FROM temp.semantic_prune_chunks",
};
// Temporary tables last as long as the connection, so they are emptied once discovery has finished
// rather than holding a copy of the generation until the next run.
constexpr std::array<std::string_view, 3> kEmptyDiscoveryTables = {
    "DELETE FROM temp.semantic_discovery_tasks",
    "DELETE FROM temp.semantic_prune_tasks",
    "DELETE FROM temp.semantic_prune_chunks",
};
// One index serves each lookup: a partner under the task's own key, a partner by equal digests,
// and the chunks of a chosen partner. They are created after the snapshots on first use; on later
// runs over the same connection they already exist.
constexpr std::array<std::string_view, 3> kDiscoveryIndexes = {
    "CREATE UNIQUE INDEX IF NOT EXISTS temp.semantic_prune_task_key ON semantic_prune_tasks(task_key)",
    "CREATE INDEX IF NOT EXISTS temp.semantic_prune_reuse ON semantic_prune_tasks(source_hash,title_hash,policy,"
    "source_type)",
    "CREATE INDEX IF NOT EXISTS temp.semantic_prune_membership ON semantic_prune_chunks(task_key)",
};
// The rowid is assigned in insertion order into an emptied table, so it doubles as the position in
// the plan. The pairing queries identify and sort planned tasks by it.
constexpr std::string_view kInsertDiscovered =
    "INSERT INTO temp.semantic_discovery_tasks(task_key,path,source_type,source_hash,title_hash,policy,passage_id) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7)";
// Candidates: completed tasks whose recorded count matches their labelled
// chunks and whose content digest is known.
constexpr std::string_view kSnapshotCandidates =
    "INSERT INTO temp.semantic_prune_tasks SELECT * FROM main.semantic_tasks t WHERE t.generation=?1 "
    "AND t.state='done' AND t.source_hash!='' AND t.expected_chunks IS NOT NULL "
    "AND t.expected_chunks=(SELECT count(*) FROM main.semantic_chunks c WHERE c.generation=?1 "
    "AND c.task_key=t.task_key)";
// Takes every chunk of the generation, including those of tasks that are no candidates. These do
// no harm, because chunks are later reached only through a chosen partner's key.
constexpr std::string_view kSnapshotChunks =
    "INSERT INTO temp.semantic_prune_chunks SELECT * FROM main.semantic_chunks WHERE generation=?1";
// Each planned task's partner: the candidate under its own key with equal
// digests and policy, else the smallest key among the candidates with equal
// digests and policy; pairs come in plan order.
#define TROVEX_PAIRS                                                                             \
  "WITH pairs(discovered,partner) AS (SELECT d.rowid,coalesce("                                  \
  "(SELECT s.task_key FROM temp.semantic_prune_tasks s WHERE s.task_key=d.task_key "             \
  "AND s.source_hash=d.source_hash AND s.title_hash=d.title_hash AND s.policy=d.policy "         \
  "AND s.source_type=d.source_type),"                                                            \
  "(SELECT s.task_key FROM temp.semantic_prune_tasks s WHERE s.source_hash=d.source_hash "       \
  "AND s.title_hash=d.title_hash AND s.policy=d.policy AND s.source_type=d.source_type "         \
  "ORDER BY s.task_key LIMIT 1)) FROM temp.semantic_discovery_tasks d) "

// The inner join drops planned tasks without a partner. A partner chosen twice yields two rows,
// which is right for the budget because its chunks will be copied twice: two tasks sharing a
// partner of 4 chunks count as 8.
constexpr std::string_view kPairedCounts =
    TROVEX_PAIRS "SELECT p.expected_chunks FROM pairs JOIN temp.semantic_prune_tasks p ON p.task_key=pairs.partner "
                 "ORDER BY pairs.discovered";
constexpr std::string_view kDeleteGenerationChunks = "DELETE FROM main.semantic_chunks WHERE generation=?1";
constexpr std::string_view kDeleteGenerationTasks = "DELETE FROM main.semantic_tasks WHERE generation=?1";
// Every pair at once: the new task's row, 'done' with the partner's attempts
// and count.
constexpr std::string_view kInsertCarriedTasks =
    TROVEX_PAIRS
    "INSERT INTO main.semantic_tasks(generation,task_key,path,source_type,source_hash,title_hash,policy,passage_id,"
    "state,attempts,expected_chunks,message) "
    "SELECT ?1,d.task_key,d.path,d.source_type,d.source_hash,d.title_hash,d.policy,d.passage_id,'done',"
    "p.attempts,p.expected_chunks,NULL FROM pairs JOIN temp.semantic_discovery_tasks d ON d.rowid=pairs.discovered "
    "JOIN temp.semantic_prune_tasks p ON p.task_key=pairs.partner ORDER BY pairs.discovered";
// A copy of each partner chunk in the new task's place, with the path's
// current change revision.
constexpr std::string_view kInsertCarriedChunks =
    TROVEX_PAIRS
    "INSERT INTO main.semantic_chunks(generation,passage_id,ordinal,path,kind,number,content_hash,start_byte,"
    "end_byte,snippet,vector,source_type,file_size,file_mtime,task_key,file_change_revision) "
    "SELECT ?1,d.passage_id,c.ordinal,d.path,c.kind,c.number,c.content_hash,c.start_byte,c.end_byte,c.snippet,"
    "c.vector,c.source_type,c.file_size,c.file_mtime,d.task_key,"
    "coalesce((SELECT f.change_revision FROM main.files f WHERE f.path=d.path),c.file_change_revision) "
    "FROM pairs JOIN temp.semantic_discovery_tasks d ON d.rowid=pairs.discovered "
    "JOIN temp.semantic_prune_chunks c ON c.task_key=pairs.partner ORDER BY pairs.discovered,c.ordinal";

#undef TROVEX_PAIRS
// Matches on generation alone, so errors of other generations stay.
constexpr std::string_view kDeleteGenerationMediaErrors = "DELETE FROM main.semantic_media_errors WHERE generation=?1";

// The table may still hold keys from an earlier reconciliation on this connection, since CREATE IF
// NOT EXISTS keeps its rows. The DELETE makes each call start from an empty set.
constexpr std::array<std::string_view, 2> kCurrentTasksTable = {
    "CREATE TEMP TABLE IF NOT EXISTS semantic_current_tasks (task_key TEXT PRIMARY KEY)",
    "DELETE FROM temp.semantic_current_tasks",
};
// A key passed twice is stored once and causes no error, unlike in discovery, where a repeated key
// makes the insert fail.
constexpr std::string_view kInsertCurrent = "INSERT OR IGNORE INTO temp.semantic_current_tasks(task_key) VALUES(?1)";
// With no current keys at all, NOT IN over an empty set is true for every row, so the whole
// generation is emptied.
constexpr std::string_view kDeleteStaleChunks =
    "DELETE FROM main.semantic_chunks WHERE generation=?1 AND (task_key IS NULL OR task_key NOT IN "
    "(SELECT task_key FROM temp.semantic_current_tasks))";
constexpr std::string_view kDeleteStaleTasks =
    "DELETE FROM main.semantic_tasks WHERE generation=?1 AND task_key NOT IN "
    "(SELECT task_key FROM temp.semantic_current_tasks)";
// Reads the task rows that are left, so it must run after the stale tasks are deleted. Run
// earlier, it would keep errors for paths whose only task is about to go.
constexpr std::string_view kDeleteStaleMediaErrors =
    "DELETE FROM main.semantic_media_errors WHERE generation=?1 AND path NOT IN "
    "(SELECT path FROM main.semantic_tasks WHERE generation=?1)";
constexpr std::string_view kStampRevision = "UPDATE semantic_generations SET corpus_revision=?2 WHERE id=?1";

// For queries without parameters that must give a row. A missing row is an error here, so a lost
// metadata row is not mistaken for revision 0.
Result<std::int64_t> query_single(sql::Connection& connection, std::string_view query) {
  auto statement = TROVEX_TRY(connection.cached(query));
  if (!TROVEX_TRY(statement->step())) return failf("no row from \"{}\"", query);
  return sql::column_integer(*statement, 0);
}

// Binds the generation as ?1 and reads the first column of the first row. Any query passed in must
// give its answer in that one integer.
Result<std::int64_t> query_for_generation(sql::Connection& connection, std::string_view query,
                                          std::int64_t generation) {
  auto statement = TROVEX_TRY(connection.cached(query));
  TROVEX_TRY(statement->bind(1, generation));
  if (!TROVEX_TRY(statement->step())) return failf("no row from \"{}\"", query);
  return sql::column_integer(*statement, 0);
}

// Binds only ?1, so it suits statements whose sole parameter is the generation. The number of
// changed rows is not reported; a statement that matches nothing still succeeds.
Status run_for_generation(sql::Connection& connection, std::string_view query, std::int64_t generation) {
  auto statement = TROVEX_TRY(connection.cached(query));
  TROVEX_TRY(statement->bind(1, generation));
  return statement->run();
}

// Inside the transaction: the corpus must still be at the run's start.
Status require_revision(sql::Connection& connection, std::int64_t start_revision, std::string_view step) {
  // Any difference is refused, not only a higher revision, because the plan was made for exactly
  // the corpus at the start revision.
  if (TROVEX_TRY(query_single(connection, kCorpusRevision)) != start_revision) {
    return failf("Indexed corpus changed during semantic {}; retry required", step);
  }
  return {};
}

// The partners' chunk counts, added up under the carry-over budget.
Status check_carried_budget(sql::Connection& connection) {
  std::uint64_t carried = 0;
  auto statement = TROVEX_TRY(connection.cached(kPairedCounts));
  while (TROVEX_TRY(statement->step())) {
    // Reading the count as unsigned keeps a negative stored value from lowering the sum.
    const std::uint64_t chunks = TROVEX_TRY(sql::column_unsigned(*statement, 0));
    if (__builtin_add_overflow(carried, chunks, &carried)) return fail("Semantic chunk count overflow");
    // Tested after each addition, so the loop stops at the first partner that passes the limit. A
    // sum exactly equal to the budget is accepted.
    if (carried > kSemanticChunkBudget) return fail("Current completed sources exceed semantic chunk budget");
  }
  return {};
}

// Inserts in span order, which fixes the rowids and with them the order in which pairs are later
// written.
Status insert_planned(sql::Connection& connection, std::span<const SourceTask> planned) {
  for (const SourceTask& task : planned) {
    auto insert = TROVEX_TRY(connection.cached(kInsertDiscovered));
    TROVEX_TRY(insert->bind_all(task.task_key, task.path, task.source_type, task.source_hash, task.title_hash,
                                task.policy, task.passage_id));
    TROVEX_TRY(insert->run());
  }
  return {};
}

// Carries finished work over in three stages: snapshot the candidates, empty the generation, write
// the pairs back. If planned task 'x' has no candidate under its own key but 'b' and 'c' both
// match its digests, policy and type, it takes copies of the chunks of 'b', the smaller key. A
// planned task without a partner gets no row here; its row is first written when the task is
// started.
Status discover_in_transaction(sql::Connection& connection, std::int64_t generation,
                               std::span<const SourceTask> planned, std::int64_t start_revision) {
  // Checked inside the immediate transaction, which already holds SQLite's write lock, so no other
  // connection can move the revision between this test and the deletes.
  TROVEX_TRY(require_revision(connection, start_revision, "discovery"));
  // The steps below delete every row of the generation before writing some back, so they must not
  // run on the one the metadata names as active.
  if (TROVEX_TRY(query_single(connection, kActiveGeneration)) == generation) {
    return fail("Cannot prune the active semantic generation");
  }
  // Comes before the snapshots, which limits how many chunks can be copied into the temporary
  // tables.
  if (TROVEX_TRY(query_for_generation(connection, kCountChunks, generation)) >
      static_cast<std::int64_t>(kSemanticChunkBudget)) {
    return fail("Staging generation exceeds semantic chunk budget");
  }
  TROVEX_TRY(connection.execute_script(kDiscoveryTables));
  // A key planned twice breaks the table's primary key, and the discovery.
  TROVEX_TRY(insert_planned(connection, planned));
  // Both snapshots must be complete before the deletes below, since afterwards they are the only
  // source for the carried rows.
  TROVEX_TRY(run_for_generation(connection, kSnapshotCandidates, generation));
  TROVEX_TRY(run_for_generation(connection, kSnapshotChunks, generation));
  TROVEX_TRY(connection.execute_script(kDiscoveryIndexes));
  // Needs the filled snapshots, yet must come before the deletes, so a plan over budget is refused
  // while the generation's own rows are still there. The check on stored chunks above is not
  // enough, because shared partners can multiply them.
  TROVEX_TRY(check_carried_budget(connection));
  // Old rows go first even where they will be written back unchanged: tasks are unique by
  // generation and key, so a carried task under its old key would clash with its former row.
  TROVEX_TRY(run_for_generation(connection, kDeleteGenerationChunks, generation));
  TROVEX_TRY(run_for_generation(connection, kDeleteGenerationTasks, generation));
  // Two new tasks may share a partner: each gets its own copy.
  TROVEX_TRY(run_for_generation(connection, kInsertCarriedTasks, generation));
  TROVEX_TRY(run_for_generation(connection, kInsertCarriedChunks, generation));
  // Failed media sources are tried again by the run.
  TROVEX_TRY(run_for_generation(connection, kDeleteGenerationMediaErrors, generation));
  return connection.execute_script(kEmptyDiscoveryTables);
}

}  // namespace

Result<PreparedGeneration> prepare_incremental_generation(SemanticStore& store, std::string_view fingerprint,
                                                          const RebuildLock& lock) {
  // Only the lock's path is compared with the store's. Compared as filesystem paths, repeated
  // separators make no difference, but two spellings that lead to the same file through a link do.
  if (std::filesystem::path(lock.lock_path) != std::filesystem::path(store.lock_path)) {
    return fail("Build lock belongs to a different index");
  }
  if (fingerprint.empty() || fingerprint.size() > kMaxFingerprintBytes) return fail("Invalid generation fingerprint");
  sql::Connection& connection = store.connection;
  const auto dimensions = static_cast<std::int64_t>(store.dimensions);
  // Taking the write lock at the start keeps the search for a staging generation and the creation
  // of one together, so two connections cannot both find none and each create their own.
  return in_store_transaction(connection, BeginMode::kImmediate, [&]() -> Result<PreparedGeneration> {
    PreparedGeneration prepared;
    {
      // The inner scope ends the life of this SELECT before the writes that follow.
      auto find = TROVEX_TRY(connection.cached(kFindStaging));
      TROVEX_TRY(find->bind_all(fingerprint, dimensions));
      if (TROVEX_TRY(find->step())) {
        prepared.id = TROVEX_TRY(sql::column_integer(*find, 0));
        prepared.resumed = true;
      }
    }
    // A resumed generation keeps its id and its rows; the repairs below bring both cases to the
    // same state, and on a fresh generation they simply match nothing.
    if (!prepared.resumed) {
      auto create = TROVEX_TRY(connection.cached(kCreateStaging));
      TROVEX_TRY(create->bind_all(fingerprint, dimensions));
      TROVEX_TRY(create->run());
      if (sqlite3_changes64(connection.raw()) != 1) return fail("Semantic metadata row is missing");
      // Read straight after the insert, because a later insert on this connection would replace
      // the value.
      prepared.id = sqlite3_last_insert_rowid(connection.raw());
    }
    // The cascades take the other generations' chunks, tasks and media errors.
    TROVEX_TRY(run_for_generation(connection, kDeleteOtherGenerations, prepared.id));
    // The order of these three matters. A task 'done' with 3 expected chunks but only 2 present
    // first becomes 'pending'; its 2 chunks then no longer belong to a 'done' task and are
    // deleted. The other way round, they would stay behind under a pending task.
    TROVEX_TRY(run_for_generation(connection, kResetMiscounted, prepared.id));
    TROVEX_TRY(run_for_generation(connection, kDeleteUnlabelledChunks, prepared.id));
    // Runs last and clears leftovers of interrupted or failed work, including the old message.
    TROVEX_TRY(run_for_generation(connection, kResetUnfinished, prepared.id));
    return prepared;
  });
}

// Size and field checks come first, so a bad plan is refused before the write lock is taken or a
// row is touched.
Status discover_and_prune_tasks(SemanticStore& store, std::int64_t generation, std::span<const SourceTask> planned,
                                std::int64_t start_revision) {
  if (planned.size() > kSourceTaskBudget) return fail("Generation exceeds source task budget");
  for (const SourceTask& task : planned) TROVEX_TRY(parse_source_task_fields(task));
  sql::Connection& connection = store.connection;
  // Before the transaction: SQLite refuses to change the temporary storage
  // inside one.
  TROVEX_TRY(connection.execute("PRAGMA temp_store=FILE"));
  return in_store_transaction(connection, BeginMode::kImmediate,
                              [&] { return discover_in_transaction(connection, generation, planned, start_revision); });
}

// Unlike discovery, this copies nothing and does not look at task states: a row stays if its key
// is in the list, whether it is 'done' or 'failed'. The keys are not checked against the stored
// tasks, so an unknown key has no effect.
Status reconcile_current_tasks(SemanticStore& store, std::int64_t generation, std::span<const std::string> task_keys,
                               std::int64_t start_revision) {
  if (task_keys.size() > kSourceTaskBudget) return fail("Generation exceeds source task budget");
  sql::Connection& connection = store.connection;
  return in_store_transaction(connection, BeginMode::kImmediate, [&]() -> Status {
    // Guards the stamp as well as the deletes: once it passes, start_revision equals the current
    // corpus revision, and that is the value written at the end.
    TROVEX_TRY(require_revision(connection, start_revision, "reconciliation"));
    TROVEX_TRY(connection.execute_script(kCurrentTasksTable));
    for (const std::string& key : task_keys) {
      auto insert = TROVEX_TRY(connection.cached(kInsertCurrent));
      TROVEX_TRY(insert->bind(1, key));
      TROVEX_TRY(insert->run());
    }
    // Chunks and tasks are both matched against the temporary key list, so these two do not depend
    // on each other. The media errors come after them because they are matched against the
    // surviving tasks.
    TROVEX_TRY(run_for_generation(connection, kDeleteStaleChunks, generation));
    TROVEX_TRY(run_for_generation(connection, kDeleteStaleTasks, generation));
    TROVEX_TRY(run_for_generation(connection, kDeleteStaleMediaErrors, generation));
    // The stamp is the last step, reached only if every delete succeeded.
    auto stamp = TROVEX_TRY(connection.cached(kStampRevision));
    TROVEX_TRY(stamp->bind_all(generation, start_revision));
    return stamp->run();
  });
}

}  // namespace trovex
