/*
 * Tests how a staging generation of semantic chunks is prepared, resumed, pruned against a plan
 * and reconciled, reading the outcome back through SQL. The fixture takes the rebuild lock before
 * the test body, since preparing a generation needs it. The tests follow the steps of a run:
 * prepare, read the corpus revision, plan, discover, embed, reconcile. Discovery and
 * reconciliation compare the revision they are given with the current one, so the moment at which
 * a test reads it decides between success and refusal. done_passage writes the rows that an
 * earlier, finished run would have left.
 */
#include "trovex-service/store/incremental.h"

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "trovex-service/planning.h"
#include "trovex-service/store/tasks.h"
#include "trovex-service/tests/store_fixture.h"

namespace trovex {
namespace {

using testing::ChunkRow;
using testing::kTestFingerprint;
using testing::StoreTest;

// Holds the rebuild lock in the fixture rather than in the store, so a simulated restart through
// reopen_store can go on with the same lock object.
class IncrementalTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto lock = acquire_rebuild_lock(*store_);
    // A fatal failure in SetUp keeps the test body from running, so a body can dereference lock_
    // without checking it.
    ASSERT_TRUE(lock) << lock.error().to_string();
    lock_.emplace(std::move(*lock));
  }

  // Returns an empty PreparedGeneration on failure, because the ASSERT macros work only in
  // functions returning void. The test body therefore goes on after a failed preparation, and the
  // first reported failure is the one to read. Tests that expect a refusal call
  // prepare_incremental_generation directly.
  PreparedGeneration prepare(std::string_view fingerprint = kTestFingerprint) {
    auto prepared = prepare_incremental_generation(*store_, fingerprint, *lock_);
    EXPECT_TRUE(prepared) << prepared.error().to_string();
    return prepared.value_or(PreparedGeneration{});
  }

  // A passage with its done task and `chunks` labelled chunks.
  SourceTask done_passage(std::int64_t generation, std::string_view path, std::string_view text, int chunks = 2) {
    // The file row is inserted once per path, so a second call for the same path adds a passage to
    // the existing file.
    if (!file_ids_.contains(std::string(path))) file_ids_[std::string(path)] = add_file(path);
    const IndexedPassage passage = passage_row(add_passage(path, text));
    // The task is built with kTestFingerprint even when the generation was made with another
    // fingerprint.
    const SourceTask task = build_text_source_task(passage, kTestFingerprint);
    std::vector<std::int64_t> cuts;
    // Splits the text into equal byte ranges, rounded down: "alpha" has 5 bytes, so two chunks
    // give the cuts 0, 2, 5. The test for chunks > 0 also guards the division, since with chunks
    // at 0 the loop would otherwise run once for i = 0.
    for (int i = 0; chunks > 0 && i <= chunks; ++i) cuts.push_back(static_cast<std::int64_t>(text.size()) * i / chunks);
    add_task(generation, task, "done", chunks);
    add_text_chunks(generation, task, passage, cuts, true);
    return task;
  }

  // Reads the corpus revision at the moment of the call, so changes a test made beforehand do not
  // cause a refusal. Tests of a stale revision pass their own value to discover_and_prune_tasks.
  Status discover(std::int64_t generation, const std::vector<SourceTask>& planned) {
    return discover_and_prune_tasks(*store_, generation, planned, read_corpus_revision(*store_).value());
  }

  // Optional because the lock is acquired in SetUp, after the fixture has been constructed.
  std::optional<RebuildLock> lock_;
  // Filled by done_passage alone. A path added through add_file directly is not in here, so
  // done_passage would insert its file row again.
  std::map<std::string, std::int64_t> file_ids_;
};

TEST_F(IncrementalTest, FirstRunCreatesAnEmptyStagingGeneration) {
  add_file("/r/a.txt");
  const PreparedGeneration prepared = prepare();
  EXPECT_EQ(prepared.id, 1);
  EXPECT_FALSE(prepared.resumed);
  // The fourth column is the corpus revision, which the single add_file above has brought to 1.
  EXPECT_EQ(rows("SELECT id,fingerprint,dimensions,corpus_revision,incremental,ann_blob FROM semantic_generations"),
            fmt::format("1|{}|4|1|1|NULL\n", kTestFingerprint));
  ASSERT_TRUE(discover(prepared.id, {}));
  EXPECT_EQ(rows("SELECT (SELECT count(*) FROM semantic_tasks),(SELECT count(*) FROM semantic_chunks)"), "0|0\n");
}

// Checks the two preconditions of preparation: the lock must carry the store's own lock path, and
// the fingerprint must have 1 to 4096 bytes.
TEST_F(IncrementalTest, PreparationRefusesAForeignLockAndBadFingerprints) {
  // The file handle moves out of lock_ into this lock, so the rest of the test has to use
  // `foreign` and not the prepare() helper.
  RebuildLock foreign{.lock_path = store_->lock_path + "x", .file = std::move(lock_->file)};
  auto prepared = prepare_incremental_generation(*store_, kTestFingerprint, foreign);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().to_string(), "Build lock belongs to a different index");
  // With the right path the same lock is accepted, so the errors below can come only from the
  // fingerprint.
  foreign.lock_path = store_->lock_path;
  for (const std::string& fingerprint : {std::string(), std::string(4097, 'f')}) {
    prepared = prepare_incremental_generation(*store_, fingerprint, foreign);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().to_string(), "Invalid generation fingerprint");
  }
  // 4096 bytes is the longest accepted length; the 4097 above is one too many.
  EXPECT_TRUE(prepare_incremental_generation(*store_, std::string(4096, 'f'), foreign));
}

// Sets up one task for each way in which a crash can leave work behind, and checks that resuming
// keeps the one whose state is done and whose chunk count matches. The others go back to pending
// and lose their chunks.
TEST_F(IncrementalTest, ResumeAfterACrashKeepsOnlyCompleteDoneWork) {
  const std::int64_t generation = prepare().id;
  const SourceTask kept = done_passage(generation, "/r/a.txt", "alpha text");
  const SourceTask miscounted = done_passage(generation, "/r/b.txt", "beta text");
  // Two chunks were written but three are now expected, so the task counts as incomplete although
  // its state is done.
  exec(fmt::format("UPDATE semantic_tasks SET expected_chunks=3 WHERE task_key='{}'", miscounted.task_key));
  const SourceTask running = done_passage(generation, "/r/c.txt", "gamma text");
  exec(fmt::format("UPDATE semantic_tasks SET state='running',expected_chunks=NULL WHERE task_key='{}'",
                   running.task_key));
  const SourceTask failed = done_passage(generation, "/r/d.txt", "delta text", 0);
  exec(fmt::format("UPDATE semantic_tasks SET state='failed',expected_chunks=NULL,message='x' WHERE task_key='{}'",
                   failed.task_key));
  add_chunk(generation, ChunkRow{.passage_id = 99, .path = "/r/loose"});  // written, never labelled

  // The process dies here; the next run with the same fingerprint resumes.
  reopen_store();
  // The same fingerprint and a staging generation that is not active are what make this a resume;
  // the generation keeps its id.
  const PreparedGeneration resumed = prepare();
  EXPECT_EQ(resumed.id, generation);
  EXPECT_TRUE(resumed.resumed);
  EXPECT_EQ(task_state(generation, kept), "done|1|2|NULL\n");
  EXPECT_EQ(task_state(generation, miscounted), "pending|1|NULL|NULL\n");
  EXPECT_EQ(task_state(generation, running), "pending|1|NULL|NULL\n");
  EXPECT_EQ(task_state(generation, failed), "pending|1|NULL|NULL\n");
  // One distinct key shows that the chunks of the miscounted and running tasks are gone, and so is
  // the loose chunk, which had no key.
  EXPECT_EQ(rows("SELECT DISTINCT task_key FROM semantic_chunks"), kept.task_key + "\n");
}

// Preparing under a new fingerprint clears out the inactive generations together with their
// chunks, while the active one keeps serving its rows.
TEST_F(IncrementalTest, AnotherFingerprintReplacesTheStagingButNeverTheActiveGeneration) {
  const std::int64_t active = add_generation("active-fp");
  set_active(active);
  done_passage(active, "/r/a.txt", "alpha");
  const std::int64_t staging = prepare().id;
  done_passage(staging, "/r/b.txt", "beta");
  // A further inactive generation, there to show that cleaning up is not limited to the latest
  // staging one.
  const std::int64_t old_incremental = add_generation("old", testing::kTestDimensions, false);
  (void)old_incremental;

  const PreparedGeneration other = prepare("another-fp");
  EXPECT_FALSE(other.resumed);
  EXPECT_GT(other.id, staging);
  EXPECT_EQ(rows("SELECT id FROM semantic_generations ORDER BY id"), fmt::format("{}\n{}\n", active, other.id));
  EXPECT_EQ(rows("SELECT DISTINCT generation FROM semantic_chunks"), fmt::format("{}\n", active));

  // The active generation is never taken up as staging, even with the same
  // fingerprint.
  const PreparedGeneration again = prepare("active-fp");
  EXPECT_FALSE(again.resumed);
  EXPECT_NE(again.id, active);
  // Pruning the active generation is refused even with an empty plan, which would otherwise delete
  // all its tasks.
  const Status status = discover(active, {});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().to_string(), "Cannot prune the active semantic generation");
}

// A done task survives when the plan holds a task with the same hashes. Its chunks can also be
// copied to a planned task at another path, which spares that task a new embedding.
TEST_F(IncrementalTest, DiscoveryKeepsExactlyTheMatchingDoneTasks) {
  const std::int64_t generation = prepare().id;
  const SourceTask same = done_passage(generation, "/r/same.txt", "unchanged text");
  const SourceTask changed = done_passage(generation, "/r/changed.txt", "old text");
  const SourceTask gone = done_passage(generation, "/r/gone.txt", "vanished text");
  const SourceTask empty_hash = done_passage(generation, "/r/empty.txt", "media-like");
  exec(fmt::format("UPDATE semantic_tasks SET source_hash='' WHERE task_key='{}'", empty_hash.task_key));
  add_media_error(generation, "/r/broken.png");

  // The moved file: same name and text at another path (a new passage).
  add_file("/r/sub/same.txt");
  // Gives the moved file a revision that the old chunks do not have, so the check below can tell a
  // fresh value from a copied one.
  ASSERT_TRUE(index_->connection.execute("UPDATE files SET change_revision=7 WHERE path='/r/sub/same.txt'"));
  const IndexedPassage moved_passage = passage_row(add_passage("/r/sub/same.txt", "unchanged text"));
  const SourceTask moved = build_text_source_task(moved_passage, kTestFingerprint);
  SourceTask changed_now = changed;
  // The same key with another source hash stands for an edited passage: the old chunks no longer
  // describe its text.
  changed_now.source_hash = sha256_hex("new text");
  SourceTask empty_now = empty_hash;
  empty_now.source_hash = "";
  empty_now.source_type = "media";

  ASSERT_TRUE(discover(generation, {same, changed_now, moved}));
  // changed_now has no row at all, so discovery does not insert planned tasks that still need
  // work; those appear once they are started.
  EXPECT_EQ(rows("SELECT task_key,state,expected_chunks FROM semantic_tasks ORDER BY rowid"),
            fmt::format("{}|done|2\n{}|done|2\n", same.task_key, moved.task_key));
  // The copies carry the new task's path, passage and current change
  // revision; kind and number stay the old chunks'.
  const std::int64_t moved_revision = 7;
  EXPECT_EQ(rows(fmt::format("SELECT path,passage_id,ordinal,kind,number,file_change_revision FROM semantic_chunks "
                             "WHERE task_key='{}' ORDER BY rowid",
                             moved.task_key)),
            fmt::format("/r/sub/same.txt|{0}|0|line|1|{1}\n/r/sub/same.txt|{0}|1|line|1|{1}\n",
                        moved_passage.passage_id, moved_revision));
  // Two chunks kept for `same` and two copied for `moved`. One donor can serve both tasks.
  EXPECT_EQ(chunk_count(generation), 4);
  EXPECT_EQ(rows("SELECT count(*) FROM semantic_media_errors"), "0\n");
  EXPECT_FALSE(store_->connection.in_transaction());
  (void)gone;
}

// When several done tasks have matching hashes, a planned task takes its own earlier row first and
// otherwise the donor with the smallest key. This keeps the choice independent of row order.
TEST_F(IncrementalTest, PairingPrefersTheSameKeyThenTheSmallestKey) {
  const std::int64_t generation = prepare().id;
  SourceTask first = done_passage(generation, "/r/x1.txt", "shared");
  SourceTask second = done_passage(generation, "/r/x2.txt", "shared");
  // Make the title hashes equal, so both are candidates for either key.
  exec("UPDATE semantic_tasks SET title_hash='t'");
  first.title_hash = second.title_hash = "t";
  // Different first chunks tell the donors apart.
  exec(fmt::format("UPDATE semantic_chunks SET kind='page' WHERE task_key='{}'", second.task_key));
  // The larger key is planned under its own key, so that its own-key partner
  // differs from the smallest-key one.
  const bool second_larger = second.task_key > first.task_key;
  const SourceTask& larger = second_larger ? second : first;
  const std::string larger_kind = second_larger ? "page\n" : "line\n";
  const std::string smaller_kind = second_larger ? "line\n" : "page\n";

  // Copying `first` gives the newcomer the shared hashes, while its key matches no stored task, so
  // it has to fall back to the smallest key.
  SourceTask newcomer = first;
  newcomer.task_key = std::string(64, 'z');
  newcomer.path = "/r/new.txt";
  newcomer.passage_id = 500;
  // The smaller key is not planned, so its task acts purely as a donor. If second has the larger
  // key, `larger` keeps its "page" chunks and the newcomer gets first's "line" chunks.
  ASSERT_TRUE(discover(generation, {larger, newcomer}));
  EXPECT_EQ(rows(fmt::format("SELECT DISTINCT kind FROM semantic_chunks WHERE task_key='{}'", larger.task_key)),
            larger_kind);
  EXPECT_EQ(rows(fmt::format("SELECT DISTINCT kind FROM semantic_chunks WHERE task_key='{}'", newcomer.task_key)),
            smaller_kind);
  EXPECT_EQ(chunk_count(generation), 4);
}

// Each refusal must roll back completely, so one snapshot taken at the start is compared after all
// of them.
TEST_F(IncrementalTest, DiscoveryRefusalsChangeNothing) {
  const std::int64_t generation = prepare().id;
  const SourceTask task = done_passage(generation, "/r/a.txt", "alpha");
  const std::string before = rows("SELECT * FROM semantic_tasks") + rows("SELECT * FROM semantic_chunks");
  const std::int64_t start = read_corpus_revision(*store_).value();

  // Two planned tasks with one key.
  Status status = discover_and_prune_tasks(*store_, generation, std::vector<SourceTask>{task, task}, start);
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().message().find("UNIQUE"), std::string::npos) << status.error().to_string();

  SourceTask bad = task;
  // Type names are compared with regard to case, so "Text" is not accepted.
  bad.source_type = "Text";
  status = discover_and_prune_tasks(*store_, generation, std::vector<SourceTask>{bad}, start);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().to_string(), "Invalid source task type");

  // All entries share one key, yet the error names the budget and not UNIQUE: the number of tasks
  // is checked before any row is inserted.
  status = discover_and_prune_tasks(*store_, generation, std::vector<SourceTask>(100'001, task), start);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().to_string(), "Generation exceeds source task budget");

  // The lexical side changes `files` after the run read its revision.
  add_file("/r/late.txt");
  status = discover_and_prune_tasks(*store_, generation, std::vector<SourceTask>{}, start);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().to_string(), "Indexed corpus changed during semantic discovery; retry required");
  EXPECT_EQ(rows("SELECT * FROM semantic_tasks") + rows("SELECT * FROM semantic_chunks"), before);
  EXPECT_FALSE(store_->connection.in_transaction());
}

// Checks both limits of 100,000 chunks: on what discovery would carry over, and on what the
// staging generation already holds.
TEST_F(IncrementalTest, DiscoveryBudgetsCountChunksInSql) {
  const std::int64_t generation = prepare().id;
  const SourceTask task = done_passage(generation, "/r/a.txt", "alpha", 1);
  // 99,999 more labelled chunks under a second done task: exactly 100,000.
  SourceTask big = task;
  // A copy of `task` with the same hashes but its own key and passage, so that the two count as
  // separate sources.
  big.task_key = "big";
  big.passage_id = 1'000'000;
  add_task(generation, big, "done", 99'999);
  // The recursion yields i from 0 to 99,998, which is 99,999 rows. The literals 1000000 and 'big'
  // repeat the passage id and key of `big` and must change along with them.
  exec(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<99998) "
      "INSERT INTO semantic_chunks(generation,passage_id,ordinal,path,kind,number,content_hash,start_byte,"
      "end_byte,snippet,vector,task_key) SELECT {},1000000,i,'/r/a.txt','line',1,'h',0,0,'',x'00','big' FROM n",
      generation));
  // Both planned: carried over, 100,000 in total.
  EXPECT_TRUE(discover(generation, {task, big}));
  EXPECT_EQ(chunk_count(generation), 100'000);

  // One key planned twice under two keys carries 100,001.
  SourceTask again = task;
  // This key has no done task of its own, so it borrows from a donor with the same hashes. Any
  // donor adds at least one chunk to the 100,000 already carried.
  again.task_key = "again";
  again.passage_id = 77;
  Status status = discover(generation, {task, big, again});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().to_string(), "Current completed sources exceed semantic chunk budget");

  // The refused call left 100,000 chunks in place, so this one makes 100,001. It has no task key,
  // which shows that unlabelled chunks count too.
  add_chunk(generation, ChunkRow{.passage_id = 5, .path = "/r/loose"});
  status = discover(generation, {task, big});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().to_string(), "Staging generation exceeds semantic chunk budget");
}

TEST_F(IncrementalTest, ReconciliationDropsWhatNoCurrentTaskOwns) {
  const std::int64_t generation = prepare().id;
  const SourceTask a = done_passage(generation, "/r/a.txt", "alpha");
  const SourceTask b = done_passage(generation, "/r/b.txt", "beta");
  add_chunk(generation, ChunkRow{.passage_id = 50, .path = "/r/loose"});
  add_media_error(generation, "/r/a.txt");
  add_media_error(generation, "/r/c.png");
  const std::int64_t start = read_corpus_revision(*store_).value();

  // A repeated key and a key without a row are both accepted and have no effect on the result.
  const std::vector<std::string> keys = {a.task_key, a.task_key, "never-started"};
  ASSERT_TRUE(reconcile_current_tasks(*store_, generation, keys, start));
  EXPECT_EQ(rows("SELECT task_key FROM semantic_tasks"), a.task_key + "\n");
  EXPECT_EQ(rows("SELECT DISTINCT task_key FROM semantic_chunks"), a.task_key + "\n");
  // The error for /r/a.txt stays because a current task has that path; no current task has
  // /r/c.png.
  EXPECT_EQ(rows("SELECT path FROM semantic_media_errors"), "/r/a.txt\n");
  // Reconciliation also stamps the generation with the revision that it was checked against.
  EXPECT_EQ(query_int(fmt::format("SELECT corpus_revision FROM semantic_generations WHERE id={}", generation)), start);

  add_file("/r/late.txt");
  Status status = reconcile_current_tasks(*store_, generation, keys, start);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().to_string(), "Indexed corpus changed during semantic reconciliation; retry required");

  // One add_file raises the revision by one, so start + 1 is current again. An empty key list then
  // removes all tasks, chunks and media errors.
  ASSERT_TRUE(reconcile_current_tasks(*store_, generation, {}, start + 1));
  EXPECT_EQ(rows("SELECT (SELECT count(*) FROM semantic_tasks),(SELECT count(*) FROM semantic_chunks),"
                 "(SELECT count(*) FROM semantic_media_errors)"),
            "0|0|0\n");
  (void)b;
}

// One staging generation through two runs: the first completes part of its
// tasks and dies; the corpus then changes; the second resumes, keeps what is
// still current, redoes the rest and reconciles.
TEST_F(IncrementalTest, ResumedRunOverAChangedCorpus) {
  add_file("/r/a.txt");
  add_file("/r/b.txt");
  add_passage("/r/a.txt", "alpha one", "line", 1);
  add_passage("/r/a.txt", "alpha two", "line", 2);
  const std::int64_t b_passage = add_passage("/r/b.txt", "beta", "line", 1);

  // Embeds a planned task as one chunk spanning its passage.
  auto embed = [&](std::int64_t generation, const SourceTask& task) {
    // Starting, writing and completing must come in this order, and the count given at completion
    // has to match the single chunk written. A failed ASSERT here leaves only the lambda, not the
    // test.
    ASSERT_TRUE(start_source_task(*store_, generation, task));
    const IndexedPassage p = passage_row(task.passage_id);
    add_text_chunks(generation, task, p, {0, static_cast<std::int64_t>(p.text.size())}, false);
    ASSERT_TRUE(complete_source_task(*store_, generation, task, 1));
  };

  const std::int64_t generation = prepare().id;
  // Read before planning, so that a change to the corpus during planning is noticed by discovery.
  std::int64_t start = read_corpus_revision(*store_).value();
  auto planned = plan_source_tasks(*index_, *store_, kTestFingerprint, std::nullopt).value();
  ASSERT_EQ(planned.size(), 3u);
  ASSERT_TRUE(discover_and_prune_tasks(*store_, generation, planned, start));
  embed(generation, planned[0]);
  embed(generation, planned[1]);
  ASSERT_TRUE(start_source_task(*store_, generation, planned[2]));  // dies while embedding b.txt

  // Meanwhile: a.txt's second window changes, b.txt goes away.
  ASSERT_TRUE(index_->connection.execute("UPDATE passages SET text='alpha 2' WHERE number=2"));
  ASSERT_TRUE(index_->connection.execute("UPDATE files SET size=11 WHERE path='/r/a.txt'"));
  ASSERT_TRUE(index_->connection.execute("DELETE FROM files WHERE path='/r/b.txt'"));
  // A run planned before the change is refused.
  Status stale = discover_and_prune_tasks(*store_, generation, planned, start);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().to_string(), "Indexed corpus changed during semantic discovery; retry required");

  reopen_store();
  const PreparedGeneration resumed = prepare();
  EXPECT_TRUE(resumed.resumed);
  EXPECT_EQ(resumed.id, generation);
  // Both the revision and the plan have to be taken anew; the old pair was refused above.
  start = read_corpus_revision(*store_).value();
  planned = plan_source_tasks(*index_, *store_, kTestFingerprint, std::nullopt).value();
  ASSERT_EQ(planned.size(), 2u);
  ASSERT_TRUE(discover_and_prune_tasks(*store_, generation, planned, start));
  // Only the unchanged first window survives.
  EXPECT_EQ(rows("SELECT task_key,state FROM semantic_tasks"), planned[0].task_key + "|done\n");
  EXPECT_EQ(chunk_count(generation), 1);
  // The edited second window has no row after discovery, so it is embedded from the start.
  embed(generation, planned[1]);

  std::vector<std::string> keys;
  for (const SourceTask& task : planned) keys.push_back(task.task_key);
  ASSERT_TRUE(reconcile_current_tasks(*store_, generation, keys, start));
  EXPECT_EQ(rows("SELECT path,state,expected_chunks FROM semantic_tasks ORDER BY passage_id"),
            "/r/a.txt|done|1\n/r/a.txt|done|1\n");
  EXPECT_EQ(rows("SELECT snippet FROM semantic_chunks ORDER BY passage_id"), "alpha one\nalpha 2\n");
  EXPECT_EQ(query_int(fmt::format("SELECT corpus_revision FROM semantic_generations WHERE id={}", generation)), start);
  // The task for b.txt was started but wrote no chunk, and its file is no longer planned.
  EXPECT_EQ(query_int(fmt::format("SELECT count(*) FROM semantic_chunks WHERE passage_id={}", b_passage)), 0);
}

}  // namespace
}  // namespace trovex
