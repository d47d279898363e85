/*
 * Moves a source task through its states in semantic_tasks while keeping semantic_chunks in step
 * with them. Starting clears the labelled chunks of an earlier attempt, the caller then stores new
 * ones, and completion counts, labels and records them; failure removes them. Chunks are found by
 * location until completion gives them the task's key, and later checks rely on that key. Each of
 * these changes runs in one transaction, so a task's row and its chunks change together.
 */
#include "trovex-service/store/tasks.h"

#include "base/numeric.h"
#include "base/text.h"
#include "trovex-core/reconcile/column_values.h"

namespace trovex {

namespace {

// A task's chunks by location, not by label: a text task owns the text chunks
// of its passage, a media task every non-text chunk of its path.
#define TROVEX_TASK_MEMBERSHIP                                                   \
  "path=?2 AND (?4='text' AND source_type='text' AND passage_id=?3 OR "          \
  "?4!='text' AND source_type!='text')"

// The identity is key, digests, policy and source type. Path and passage id are left out, so a
// task that differs only in those still counts as done.
constexpr std::string_view kDoneWithIdentity =
    "SELECT EXISTS(SELECT 1 FROM semantic_tasks WHERE generation=?1 AND task_key=?2 AND source_hash=?3 "
    "AND title_hash=?4 AND policy=?5 AND source_type=?6 AND state='done')";
// Goes by label alone, so it misses chunks stored but never labelled because their task did not
// complete.
constexpr std::string_view kDeleteLabelled = "DELETE FROM semantic_chunks WHERE generation=?1 AND task_key=?2";
// The first start stores attempts 1, and each conflict adds one to the stored value, so a third
// start gives 3. Clearing expected_chunks and message removes the result of the earlier attempt.
constexpr std::string_view kUpsertRunning =
    "INSERT INTO semantic_tasks(generation,task_key,path,source_type,source_hash,title_hash,policy,passage_id,"
    "state,attempts) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,'running',1) "
    "ON CONFLICT(generation,task_key) DO UPDATE SET path=excluded.path,source_type=excluded.source_type,"
    "source_hash=excluded.source_hash,title_hash=excluded.title_hash,policy=excluded.policy,"
    "passage_id=excluded.passage_id,state='running',attempts=attempts+1,expected_chunks=NULL,message=NULL";
// Matches by key or by location, because a failing task may own labelled chunks, fresh unlabelled
// ones, or both. The outer parentheses keep the OR within the generation; without them, the
// location part would reach into other generations.
constexpr std::string_view kDeleteTaskChunks =
    "DELETE FROM semantic_chunks WHERE generation=?1 AND (task_key=?5 OR " TROVEX_TASK_MEMBERSHIP ")";
// Leaves attempts alone: the start has already counted this one.
constexpr std::string_view kMarkFailed =
    "UPDATE semantic_tasks SET state='failed',expected_chunks=NULL,message=?3 WHERE generation=?1 AND task_key=?2";
// Does not look at task_key, so chunks stored since the start are counted before they carry a
// label.
constexpr std::string_view kCountMembership =
    "SELECT count(*) FROM semantic_chunks WHERE generation=?1 AND " TROVEX_TASK_MEMBERSHIP;
constexpr std::string_view kCountGeneration = "SELECT count(*) FROM semantic_chunks WHERE generation=?1";
constexpr std::string_view kLabelMembership =
    "UPDATE semantic_chunks SET task_key=?5 WHERE generation=?1 AND " TROVEX_TASK_MEMBERSHIP;
// Digests, policy and type are conditions while path and passage id are assigned. A row restarted
// with another identity in the meantime is not matched, and the change count shows it.
constexpr std::string_view kMarkDone =
    "UPDATE semantic_tasks SET state='done',expected_chunks=?3,path=?4,passage_id=?5,message=NULL "
    "WHERE generation=?1 AND task_key=?2 AND source_hash=?6 AND title_hash=?7 AND policy=?8 AND source_type=?9";
constexpr std::string_view kForgetMediaError = "DELETE FROM semantic_media_errors WHERE generation=?1 AND path=?2";
constexpr std::string_view kCorpusRevision = "SELECT corpus_revision FROM semantic_meta WHERE singleton=1";

#undef TROVEX_TASK_MEMBERSHIP

// Without a task only ?1 is bound, which suits the count of a whole generation. With one, all four
// parameters are bound in the order the membership condition expects, ?1 included.
Result<std::int64_t> count(sql::Connection& connection, std::string_view query, std::int64_t generation,
                           const SourceTask* task) {
  auto statement = TROVEX_TRY(connection.cached(query));
  TROVEX_TRY(statement->bind(1, generation));
  if (task != nullptr) TROVEX_TRY(statement->bind_all(generation, task->path, task->passage_id, task->source_type));
  if (!TROVEX_TRY(statement->step())) return fail("count returned no row");
  return sql::column_integer(*statement, 0);
}

// The argument order is fixed by the SQL: path ?2, passage ?3, type ?4, key ?5. A new statement
// run through here must use the same numbers.
Status run_for_task(sql::Connection& connection, std::string_view query, std::int64_t generation,
                    const SourceTask& task) {
  auto statement = TROVEX_TRY(connection.cached(query));
  TROVEX_TRY(statement->bind_all(generation, task.path, task.passage_id, task.source_type, task.task_key));
  return statement->run();
}

}  // namespace

// Limits are in bytes and inclusive: a key of 256 bytes passes, one of 257 does not.
Status parse_source_task_fields(const SourceTask& task) {
  if (task.task_key.empty() || task.task_key.size() > kMaxTaskKeyBytes || task.path.empty() ||
      task.path.size() > kMaxTaskPathBytes) {
    return fail("Invalid source task identity");
  }
  if (task.source_type != kTextSource && task.source_type != kMediaSource) return fail("Invalid source task type");
  // Only a text source must have its digest by now. A media source may still lack one here, but
  // completion refuses it until the digest is set.
  if ((task.source_type == kTextSource && task.source_hash.empty()) || task.source_hash.size() > kMaxTaskHashBytes ||
      task.title_hash.size() > kMaxTaskHashBytes || task.policy.empty() || task.policy.size() > kMaxPolicyBytes) {
    return fail("Invalid source completion policy");
  }
  return {};
}

Status start_source_task(SemanticStore& store, std::int64_t generation, const SourceTask& task) {
  TROVEX_TRY(parse_source_task_fields(task));
  sql::Connection& connection = store.connection;
  return in_store_transaction(connection, BeginMode::kDeferred, [&]() -> Status {
    {
      auto done = TROVEX_TRY(connection.cached(kDoneWithIdentity));
      TROVEX_TRY(done->bind_all(generation, task.task_key, task.source_hash, task.title_hash, task.policy,
                                task.source_type));
      // An early success: the row, its attempts and its chunks stay as they are. The caller gets
      // the same result as for a real start and cannot tell the two apart.
      if (TROVEX_TRY(done->step()) && TROVEX_TRY(sql::column_integer(*done, 0)) != 0) return {};
    }
    {
      // Chunks left under this key come from another identity or an unfinished attempt. Left in
      // place, they could be counted again at completion.
      auto remove = TROVEX_TRY(connection.cached(kDeleteLabelled));
      TROVEX_TRY(remove->bind_all(generation, task.task_key));
      TROVEX_TRY(remove->run());
    }
    auto upsert = TROVEX_TRY(connection.cached(kUpsertRunning));
    TROVEX_TRY(upsert->bind_all(generation, task.task_key, task.path, task.source_type, task.source_hash,
                                task.title_hash, task.policy, task.passage_id));
    return upsert->run();
  });
}

Status fail_source_task(SemanticStore& store, std::int64_t generation, const SourceTask& task,
                        std::string_view message) {
  sql::Connection& connection = store.connection;
  return in_store_transaction(connection, BeginMode::kDeferred, [&]() -> Status {
    // Deleting the chunks together with the state change matters, since activation refuses a
    // generation in which a failed task still has chunks.
    TROVEX_TRY(run_for_task(connection, kDeleteTaskChunks, generation, task));
    auto mark = TROVEX_TRY(connection.cached(kMarkFailed));
    // Cut by characters rather than bytes, so a multi-byte character is not split. If the task has
    // no row, the update matches nothing and the call still succeeds.
    TROVEX_TRY(mark->bind_all(generation, task.task_key, truncate_chars(message, kMaxTaskMessageChars)));
    return mark->run();
  });
}

// Opens no transaction of its own, so the caller can join it with the labelling. Zero rows is not
// an error here; the caller must judge the result.
Result<std::int64_t> mark_task_done(sql::Connection& connection, std::int64_t generation, const SourceTask& task,
                                    std::int64_t chunks) {
  auto mark = TROVEX_TRY(connection.cached(kMarkDone));
  TROVEX_TRY(mark->bind_all(generation, task.task_key, chunks, task.path, task.passage_id, task.source_hash,
                            task.title_hash, task.policy, task.source_type));
  TROVEX_TRY(mark->run());
  // The counter belongs to the connection's latest change, so it must be read before any other
  // write.
  return static_cast<std::int64_t>(sqlite3_changes64(connection.raw()));
}

Status forget_media_error(sql::Connection& connection, std::int64_t generation, std::string_view path) {
  auto forget = TROVEX_TRY(connection.cached(kForgetMediaError));
  TROVEX_TRY(forget->bind_all(generation, path));
  return forget->run();
}

Status complete_source_task(SemanticStore& store, std::int64_t generation, const SourceTask& task,
                            std::uint64_t chunks) {
  // Field checks let a media task through without a digest, so this is where an empty one is
  // stopped for every source type.
  if (task.source_hash.empty()) return fail("Cannot complete a source without verified identity");
  if (chunks > kSemanticChunkBudget) return fail("Source exceeds semantic chunk budget");
  sql::Connection& connection = store.connection;
  // The immediate lock keeps other writers from adding or removing chunks between the counts and
  // the update.
  return in_store_transaction(connection, BeginMode::kImmediate, [&]() -> Status {
    const std::int64_t members = TROVEX_TRY(count(connection, kCountMembership, generation, &task));
    // Both directions fail: with 3 announced, 2 stored chunks are too few and 4 mean that stale
    // ones share the location. Zero announced and zero found is accepted.
    if (members != static_cast<std::int64_t>(chunks)) return fail("Incomplete source chunk membership");
    // This task's chunks are already stored, so the total includes them and needs no addition.
    const std::int64_t total = TROVEX_TRY(count(connection, kCountGeneration, generation, nullptr));
    if (total > static_cast<std::int64_t>(kSemanticChunkBudget)) {
      return fail("Generation exceeds semantic chunk budget");
    }
    // Must go together with the 'done' mark: preparation recounts by label, and a 'done' task with
    // unlabelled chunks would be reset to 'pending' on the next run.
    TROVEX_TRY(run_for_task(connection, kLabelMembership, generation, task));
    // Zero rows means the task was not started in this generation or its identity has changed
    // since; the error leaves the closure before success is reported.
    if (TROVEX_TRY(mark_task_done(connection, generation, task, members)) != 1) {
      return fail("Missing matching source task");
    }
    // An error recorded for the same path by an earlier attempt no longer holds once the source is
    // complete.
    if (task.source_type == kMediaSource) TROVEX_TRY(forget_media_error(connection, generation, task.path));
    return {};
  });
}

// Gives the value a run keeps as its start revision and later passes back for comparison. Runs
// outside any explicit transaction here, so the revision may move right after the read.
Result<std::int64_t> read_corpus_revision(SemanticStore& store) {
  auto statement = TROVEX_TRY(store.connection.cached(kCorpusRevision));
  if (!TROVEX_TRY(statement->step())) return fail("Semantic metadata row is missing");
  return sql::column_integer(*statement, 0);
}

}  // namespace trovex
