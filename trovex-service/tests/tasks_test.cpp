/*
 * Exercises the source task store through its start, complete and fail calls, and checks the field
 * rules of parse_source_task_fields in a table that needs no database. The builders make a task
 * and chunk rows that agree with it. The lifecycle tests insert those rows directly, drive the
 * task through its states and then read the tables back as text. Membership rests on the location
 * of a chunk until completion writes the task key into the row, so most tests turn on which rows
 * carry a label.
 */
#include "trovex-service/store/tasks.h"

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "base/text.h"
#include "trovex-service/tests/store_fixture.h"

namespace trovex {
namespace {

using testing::ChunkRow;
using testing::StoreTest;

// The key covers the path but neither the passage id nor the text. Two tasks for /r/a.txt with ids
// 1 and 2 therefore share one task_key, and new content changes source_hash while the key stays
// the same. The tests below depend on both effects.
SourceTask text_task(std::string path = "/r/a.txt", std::int64_t passage_id = 1, std::string text = "hello") {
  return SourceTask{hash_task_identity({"text", path, "line", "1"}), path, "text", sha256_hex(text),
                    sha256_hex("a.txt"), "policy", passage_id};
}

// Media tasks keep the negated file id in passage_id, so file 3 becomes -3 and cannot collide with
// the positive ids of text passages.
SourceTask media_task(std::string path = "/r/a.png", std::int64_t file_id = 3) {
  return SourceTask{hash_task_identity({"media", path}), path, "media", sha256_hex("png"), "", "policy", -file_id};
}

// Leaves task_key unset, so the row starts out unlabelled and can be tied to its task by location
// alone. Tests that need a labelled row set the key themselves.
ChunkRow text_chunk(const SourceTask& task, std::int64_t ordinal) {
  ChunkRow chunk;
  chunk.passage_id = task.passage_id;
  chunk.ordinal = ordinal;
  chunk.path = task.path;
  chunk.content_hash = task.source_hash;
  return chunk;
}

ChunkRow media_chunk(const SourceTask& task, std::int64_t ordinal, std::string type = "image") {
  ChunkRow chunk = text_chunk(task, ordinal);
  chunk.source_type = std::move(type);
  return chunk;
}

// Length limits are probed in pairs, the last accepted size and the first refused one, such as 256
// and 257 bytes for the key. The case that breaks both path and type expects the identity message,
// which pins the order of the checks.
TEST(ParseSourceTaskFields, RefusesBadFieldsInOrder) {
  struct Case {
    std::string name;
    SourceTask task;
    std::string message;  // empty: accepted
  };
  const SourceTask good = text_task();
  // Each case changes a copy, so one case cannot leak its edit into the next.
  auto with = [&](auto change) {
    SourceTask task = good;
    change(task);
    return task;
  };
  const std::vector<Case> cases = {
      {"good", good, ""},
      {"key of 256 bytes", with([](SourceTask& t) { t.task_key.assign(256, 'k'); }), ""},
      {"key of 257 bytes", with([](SourceTask& t) { t.task_key.assign(257, 'k'); }), "Invalid source task identity"},
      {"empty key", with([](SourceTask& t) { t.task_key.clear(); }), "Invalid source task identity"},
      {"empty path", with([](SourceTask& t) { t.path.clear(); }), "Invalid source task identity"},
      {"path of 32768 bytes", with([](SourceTask& t) { t.path.assign(32768, 'p'); }), ""},
      {"path of 32769 bytes", with([](SourceTask& t) { t.path.assign(32769, 'p'); }), "Invalid source task identity"},
      {"type Text", with([](SourceTask& t) { t.source_type = "Text"; }), "Invalid source task type"},
      {"identity before type", with([](SourceTask& t) { t.path.clear(); t.source_type = "x"; }),
       "Invalid source task identity"},
      {"text without hash", with([](SourceTask& t) { t.source_hash.clear(); }), "Invalid source completion policy"},
      {"media without hash", with([](SourceTask& t) { t.source_type = "media"; t.source_hash.clear(); }), ""},
      {"hash of 257 bytes", with([](SourceTask& t) { t.source_hash.assign(257, 'h'); }),
       "Invalid source completion policy"},
      {"title of 257 bytes", with([](SourceTask& t) { t.title_hash.assign(257, 'h'); }),
       "Invalid source completion policy"},
      {"empty policy", with([](SourceTask& t) { t.policy.clear(); }), "Invalid source completion policy"},
      {"policy of 4096 bytes", with([](SourceTask& t) { t.policy.assign(4096, 'p'); }), ""},
      {"policy of 4097 bytes", with([](SourceTask& t) { t.policy.assign(4097, 'p'); }),
       "Invalid source completion policy"},
  };
  for (const Case& c : cases) {
    const Status status = parse_source_task_fields(c.task);
    if (c.message.empty()) {
      // GoogleTest evaluates the streamed text only when the assertion fails, so error() is not
      // called on a successful status.
      EXPECT_TRUE(status) << c.name << ": " << status.error().to_string();
    } else {
      ASSERT_FALSE(status) << c.name;
      EXPECT_EQ(status.error().to_string(), c.message) << c.name;
    }
  }
}

class TaskLifecycleTest : public StoreTest {
 protected:
  // The base fixture has to be set up first, because add_generation works on the store it
  // provides.
  void SetUp() override {
    StoreTest::SetUp();
    generation_ = add_generation();
  }
  std::int64_t generation_ = 0;
};

TEST_F(TaskLifecycleTest, StartCompleteAndRestart) {
  const SourceTask task = text_task();
  ASSERT_TRUE(start_source_task(*store_, generation_, task));
  // The fields read state, attempts, expected chunks and message. A running task has no expected
  // count yet.
  EXPECT_EQ(task_state(generation_, task), "running|1|NULL|NULL\n");
  add_chunk(generation_, text_chunk(task, 0));
  add_chunk(generation_, text_chunk(task, 1));
  // The count passed in must equal the rows that belong to the task. Success records it and labels
  // the two rows, which were inserted without a key.
  ASSERT_TRUE(complete_source_task(*store_, generation_, task, 2));
  EXPECT_EQ(task_state(generation_, task), "done|1|2|NULL\n");
  EXPECT_EQ(rows("SELECT count(*) FROM semantic_chunks WHERE task_key IS NOT NULL"), "2\n");

  // The same identity again: nothing changes, not even the attempts.
  ASSERT_TRUE(start_source_task(*store_, generation_, task));
  EXPECT_EQ(task_state(generation_, task), "done|1|2|NULL\n");
  EXPECT_EQ(chunk_count(generation_), 2);

  // Changed content under the same key: labelled chunks go, attempts + 1.
  SourceTask changed = task;
  changed.source_hash = sha256_hex("changed");
  // The restart is recognised by the differing source_hash, since the key is unchanged. The two
  // chunks of the old content must go, or they would be counted along with the new ones.
  ASSERT_TRUE(start_source_task(*store_, generation_, changed));
  EXPECT_EQ(task_state(generation_, changed), "running|2|NULL|NULL\n");
  EXPECT_EQ(chunk_count(generation_), 0);
  // The query has no filter, so a second task row would show up here. A single hash proves that
  // the existing row was updated.
  EXPECT_EQ(rows("SELECT source_hash FROM semantic_tasks"), changed.source_hash + "\n");

  // Restarting a failed task clears its message.
  ASSERT_TRUE(fail_source_task(*store_, generation_, changed, "boom"));
  EXPECT_EQ(task_state(generation_, changed), "failed|2|NULL|boom\n");
  ASSERT_TRUE(start_source_task(*store_, generation_, changed));
  EXPECT_EQ(task_state(generation_, changed), "running|3|NULL|NULL\n");

  // Zero chunks complete with a recorded zero.
  ASSERT_TRUE(complete_source_task(*store_, generation_, changed, 0));
  EXPECT_EQ(task_state(generation_, changed), "done|3|0|NULL\n");
}

// Three sources share one path and differ only in passage id and type, so matching chunks by path
// alone would miscount. The chunk of passage 2 belongs to no started task and has to stay
// unlabelled.
TEST_F(TaskLifecycleTest, CompletionCountsOnlyTheTasksOwnMembership) {
  const SourceTask task = text_task("/r/a.txt", 1);
  const SourceTask other_passage = text_task("/r/a.txt", 2);
  const SourceTask media = media_task("/r/a.txt", 3);
  for (const SourceTask& t : {task, media}) ASSERT_TRUE(start_source_task(*store_, generation_, t));
  add_chunk(generation_, text_chunk(task, 0));
  add_chunk(generation_, text_chunk(other_passage, 0));
  add_chunk(generation_, media_chunk(media, 0, "video"));
  add_chunk(generation_, media_chunk(media, 1, "audio"));

  // The task owns exactly one chunk, so 0 is too few and 2 too many. Counting the neighbour's row
  // by mistake would make 2 succeed.
  for (const std::uint64_t wrong : {0U, 2U}) {
    const Status status = complete_source_task(*store_, generation_, task, wrong);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().to_string(), "Incomplete source chunk membership");
  }
  // A refused completion must leave no trace: no labels, the state still running, and no open
  // transaction that would block the next call.
  EXPECT_EQ(rows("SELECT count(*) FROM semantic_chunks WHERE task_key IS NOT NULL"), "0\n");
  EXPECT_EQ(task_state(generation_, task), "running|1|NULL|NULL\n");
  EXPECT_FALSE(store_->connection.in_transaction());

  ASSERT_TRUE(complete_source_task(*store_, generation_, task, 1));
  add_media_error(generation_, media.path);
  // Video and audio rows both count towards the one media task, which gives 2. Completing it also
  // clears the error recorded for its path.
  ASSERT_TRUE(complete_source_task(*store_, generation_, media, 2));
  EXPECT_EQ(rows("SELECT passage_id,source_type,task_key IS NULL FROM semantic_chunks ORDER BY rowid"),
            "1|text|0\n2|text|1\n-3|video|0\n-3|audio|0\n");
  EXPECT_EQ(rows("SELECT count(*) FROM semantic_media_errors"), "0\n");
}

TEST_F(TaskLifecycleTest, CompletionRefusals) {
  SourceTask media = media_task();
  // An empty hash is allowed when a media task starts, but completion refuses it.
  media.source_hash.clear();
  ASSERT_TRUE(start_source_task(*store_, generation_, media));
  Status status = complete_source_task(*store_, generation_, media, 0);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().to_string(), "Cannot complete a source without verified identity");

  const SourceTask task = text_task();
  // This task was never started, yet the budget message comes back instead of the missing row one,
  // so the count is checked before the row is looked up.
  status = complete_source_task(*store_, generation_, task, 100'001);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().to_string(), "Source exceeds semantic chunk budget");

  // No row with this identity.
  status = complete_source_task(*store_, generation_, task, 0);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().to_string(), "Missing matching source task");

  // Other chunks bring the generation past its budget.
  ASSERT_TRUE(start_source_task(*store_, generation_, task));
  // Inserts 100,000 rows with passage ids 101 to 100,100, clear of the ids 1 and 9 used by the
  // tasks here. The first task therefore owns zero chunks while the generation sits exactly at its
  // limit.
  exec(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<100000) "
      "INSERT INTO semantic_chunks(generation,passage_id,ordinal,path,kind,number,content_hash,start_byte,"
      "end_byte,snippet,vector) SELECT {},100+i,0,'/r/other','line',1,'h',0,0,'',x'00' FROM n",
      generation_));
  status = complete_source_task(*store_, generation_, task, 0);
  EXPECT_TRUE(status) << "exactly 100,000";
  ASSERT_TRUE(start_source_task(*store_, generation_, text_task("/r/b.txt", 9)));
  // This row is number 100,001. The claimed count of 1 is correct for the task, so the refusal can
  // come only from the total of the generation.
  add_chunk(generation_, text_chunk(text_task("/r/b.txt", 9), 0));
  status = complete_source_task(*store_, generation_, text_task("/r/b.txt", 9), 1);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().to_string(), "Generation exceeds semantic chunk budget");
}

TEST_F(TaskLifecycleTest, FailureRemovesMembershipAndLabelledChunksAndCutsTheMessage) {
  const SourceTask task = text_task("/r/a.txt", 1);
  const SourceTask neighbour = text_task("/r/a.txt", 2);
  ASSERT_TRUE(start_source_task(*store_, generation_, task));
  add_chunk(generation_, text_chunk(task, 0));  // unlabelled, by location
  // Passage 7 is not the location of the task, so this row can be found only through its key.
  // Together with the row above it shows that removal needs both ways of matching.
  ChunkRow labelled = text_chunk(task, 1);
  labelled.passage_id = 7;  // labelled, elsewhere
  labelled.task_key = task.task_key;
  add_chunk(generation_, labelled);
  add_chunk(generation_, text_chunk(neighbour, 0));

  std::string message;
  // Each é takes two bytes in UTF-8, while SQLite's length() counts characters in text. The 2048
  // expected below is thus a number of characters; a cut at 2048 bytes would leave 1024.
  for (int i = 0; i < 5000; ++i) message += "é";
  ASSERT_TRUE(fail_source_task(*store_, generation_, task, message));
  EXPECT_EQ(rows("SELECT passage_id FROM semantic_chunks"), "2\n");
  EXPECT_EQ(rows(fmt::format("SELECT state,expected_chunks IS NULL,length(message) FROM semantic_tasks "
                             "WHERE task_key='{}'",
                             task.task_key)),
            "failed|1|2048\n");
  // A task without a row: nothing to update, not an error.
  EXPECT_TRUE(fail_source_task(*store_, generation_, text_task("/r/none.txt", 5), "x"));
}

TEST_F(TaskLifecycleTest, CorpusRevisionFollowsTheFilesTable) {
  // An empty files table reads as revision 0, and adding two files brings it to 2.
  EXPECT_EQ(read_corpus_revision(*store_).value(), 0);
  add_file("/r/a.txt");
  add_file("/r/b.txt");
  EXPECT_EQ(read_corpus_revision(*store_).value(), 2);
}

}  // namespace
}  // namespace trovex
