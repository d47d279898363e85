/*
 * Tests how a generation takes over chunks that a finished task already has. A donor task is
 * looked up by what the wanted task records, its chunks are verified against the current source,
 * and they are copied under the destination's task, which is then marked done. Having no donor is
 * a normal outcome with reused set to false, while a donor with corrupt chunks is an error that
 * leaves the chunk rows as they were. The fixture creates the destination generation first, and
 * the destination task must be started before a copy, because the copy needs a task row to mark.
 */
#include "trovex-service/store/donor.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "trovex-service/store/tasks.h"
#include "trovex-service/tests/store_fixture.h"

namespace trovex {
namespace {

using testing::ChunkRow;
using testing::kTestFingerprint;
using testing::StoreTest;
using testing::unit_vector;
using testing::vector_blob;

class DonorTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    destination_ = add_generation();
  }

  // The file row is added only if the path has none yet, so one file can hold several passages.
  // The path goes into the SQL unescaped and must not contain a quote.
  IndexedPassage passage(std::string_view path, std::string_view text, std::string_view kind = "line",
                         std::int64_t number = 1) {
    if (!query_int(fmt::format("SELECT count(*) FROM files WHERE path='{}'", path))) add_file(path);
    return passage_row(add_passage(path, text, kind, number));
  }

  // A done task of `generation` with chunks cut at the given offsets.
  SourceTask done(std::int64_t generation, const IndexedPassage& p, const std::vector<std::int64_t>& cuts,
                  std::string_view fingerprint = kTestFingerprint) {
    // Neighbouring cuts bound one chunk, so n cuts make n-1 chunks: {0, 6, 18} gives bytes 0 to 6
    // and 6 to 18. The list must not be empty, or the unsigned size minus one would wrap.
    const SourceTask task = build_text_source_task(p, fingerprint);
    add_task(generation, task, "done", static_cast<std::int64_t>(cuts.size() - 1));
    add_text_chunks(generation, task, p, cuts, true);
    return task;
  }

  // Starts the destination task first, since a successful copy has to find its row. A failed start
  // is only an EXPECT because ASSERT cannot be used in a function that returns a value.
  Result<ReuseOutcome> reuse(const SourceTask& task, const IndexedPassage& p) {
    const Status started = start_source_task(*store_, destination_, task);
    EXPECT_TRUE(started) << started.error().to_string();
    return verify_reusable_text_task(*store_, destination_, task, p);
  }

  // Returns void so that ASSERT can stop before an error result is dereferenced.
  static void expect_reused(const Result<ReuseOutcome>& outcome, std::uint64_t chunks) {
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(*outcome, (ReuseOutcome{.reused = true, .chunks = chunks}));
  }

  std::int64_t destination_ = 0;
};

TEST_F(DonorTest, ADoneTaskOfTheDestinationIsVerifiedAndReplacedByCopies) {
  const IndexedPassage p = passage("/r/a.txt", "hello world, twice");
  const SourceTask task = done(destination_, p, {0, 6, 18});
  // This chunk takes row 3, above the two originals in rows 1 and 2. SQLite numbers a new row
  // after the highest one, so the copies become 4 and 5, and seeing only those two proves that the
  // originals are gone.
  done(destination_, passage("/r/b.txt", "other"), {0, 5});

  expect_reused(reuse(task, p), 2);
  // The copies come after every other row.
  EXPECT_EQ(rows(fmt::format("SELECT rowid,ordinal,snippet FROM semantic_chunks WHERE task_key='{}' ORDER BY rowid",
                             task.task_key)),
            "4|0|hello \n5|1|world, twice\n");
  EXPECT_EQ(task_state(destination_, task), "done|1|2|NULL\n");
  // The temporary table used for the copy must be empty again afterwards, ready for the next
  // reuse.
  EXPECT_EQ(rows("SELECT count(*) FROM temp.semantic_reuse_chunks"), "0\n");
}

TEST_F(DonorTest, AMovedDocumentTakesTheChunksUnderItsNewPlace) {
  const IndexedPassage old_place = passage("/r/old/a.txt", "same text", "page", 3);
  const SourceTask donor = done(destination_, old_place, {0, 9});
  const IndexedPassage new_place = passage("/r/new/a.txt", "same text", "page", 4);
  // A revision of 5 makes the copied column telling: it has to come from the file's current row,
  // not from the donor chunk.
  ASSERT_TRUE(index_->connection.execute("UPDATE files SET change_revision=5 WHERE path='/r/new/a.txt'"));
  const SourceTask task = build_text_source_task(new_place, kTestFingerprint);

  expect_reused(reuse(task, new_place), 1);
  // Every place column must describe the new passage: its path, id, page 4 instead of 3, and
  // revision 5.
  EXPECT_EQ(rows(fmt::format("SELECT path,passage_id,kind,number,file_change_revision FROM semantic_chunks "
                             "WHERE task_key='{}'",
                             task.task_key)),
            fmt::format("/r/new/a.txt|{}|page|4|5\n", new_place.passage_id));
  EXPECT_EQ(task_state(destination_, task), "done|1|1|NULL\n");
  // The donor keeps its own chunks.
  EXPECT_EQ(query_int(fmt::format("SELECT count(*) FROM semantic_chunks WHERE task_key='{}'", donor.task_key)), 1);
}

TEST_F(DonorTest, ChangedOrVanishedSourcesAreNotReused) {
  const IndexedPassage p = passage("/r/a.txt", "first text");
  const SourceTask old_task = done(destination_, p, {0, 10});

  // The text changed: the current task's hash finds no donor.
  exec(fmt::format("UPDATE semantic_tasks SET source_hash='{}'", sha256_hex("older text")));
  auto outcome = reuse(build_text_source_task(p, kTestFingerprint), p);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_FALSE(outcome->reused);

  // A done donor whose chunks vanished is never chosen.
  const IndexedPassage q = passage("/r/b.txt", "second text");
  const SourceTask donor = done(destination_, q, {0, 5, 11});
  // One chunk is left while the task row still records two, and that difference rules the donor
  // out.
  exec(fmt::format("DELETE FROM semantic_chunks WHERE task_key='{}' AND ordinal=1", donor.task_key));
  outcome = reuse(donor, q);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_FALSE(outcome->reused);
  (void)old_task;
}

TEST_F(DonorTest, TheTaskMustMatchTheCurrentPassage) {
  const IndexedPassage p = passage("/r/a.txt", "text");
  const SourceTask task = build_text_source_task(p, kTestFingerprint);
  struct Case {
    std::string name;
    SourceTask task;
    std::string message;
  };
  // Each variant changes a single field of a valid task, so the message shows which check caught
  // it.
  SourceTask moved = task;
  moved.path = "/r/b.txt";
  SourceTask other_passage = task;
  other_passage.passage_id += 1;
  SourceTask media = task;
  media.source_type = "media";
  SourceTask stale = task;
  stale.source_hash = sha256_hex("old");
  for (const Case& c : {Case{"path", moved, "Text task mapping differs from current source"},
                        Case{"passage", other_passage, "Text task mapping differs from current source"},
                        Case{"type", media, "Text task mapping differs from current source"},
                        Case{"hash", stale, "Text task hash differs from source bytes"}}) {
    // Called without starting a task first: the task is compared with the passage before any task
    // row is needed. A stale hash has its own message, apart from the mapping fields.
    const auto outcome = verify_reusable_text_task(*store_, destination_, c.task, p);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().to_string(), c.message) << c.name;
  }
}

TEST_F(DonorTest, CorruptDonorChunksAreErrorsNotMisses) {
  const IndexedPassage p = passage("/r/a.txt", "héllo world");  // "é" spans bytes 1 and 2
  // A length of 1.0005 is accepted and 1.0015 is refused, so the allowed deviation from 1 lies
  // between those two.
  const std::string normalized_1_0005 = vector_blob({1.0005F, 0, 0, 0});
  struct Case {
    std::string name;
    std::string corruption;  // SQL run on the donor's first chunk (ordinal 0)
    std::string message;     // empty: reused
  };
  // Each corruption is meant to trip one check. The short vector holds four bytes instead of
  // sixteen. For "inside a character", the end moves to byte 2, in the middle of "é", and the
  // snippet is cut to the same two bytes. Snippet and source range then agree, so only the
  // character boundary can give the range away.
  const std::vector<Case> cases = {
      {"intact", "", ""},
      {"norm 1.0005", "vector=x'" + to_hex(reinterpret_cast<const std::uint8_t*>(normalized_1_0005.data()), 16) + "'",
       ""},
      {"norm 1.0015", "vector=x'" + [] {
         const std::string v = vector_blob({1.0015F, 0, 0, 0});
         return to_hex(reinterpret_cast<const std::uint8_t*>(v.data()), v.size());
       }() + "'",
       "Reusable vector is not normalized"},
      {"short vector", "vector=x'0000803f'", "Corrupt reusable vector length"},
      {"NaN", "vector=x'0000c07f000000000000000000000000'", "Corrupt reusable vector value"},
      {"snippet", "snippet='jello '", "Reusable text range differs from current source"},
      {"inside a character", "end_byte=2,snippet=substr('héllo',1,1)||x'c3'",
       "Reusable text range differs from current source"},
      {"past the end", "end_byte=99", "Reusable text range differs from current source"},
      {"negative start", "start_byte=-1", "Reusable text range differs from current source"},
      {"type", "source_type='image'", "Corrupt completed text source membership"},
      {"content hash", "content_hash='x'", "Corrupt completed text source membership"},
      {"ordinal", "ordinal=5", "Corrupt completed text source membership"},
  };
  for (const Case& c : cases) {
    // Clearing both tables lets every case start from the same passage and task, without copies
    // left by the case before.
    exec("DELETE FROM semantic_tasks");
    exec("DELETE FROM semantic_chunks");
    // The text is 12 bytes long because "é" takes two: bytes 0 to 7 hold "héllo " and 7 to 12 hold
    // "world".
    const SourceTask task = done(destination_, p, {0, 7, 12});
    // The intact case has no SQL to run, and an UPDATE with an empty SET list would not parse.
    if (!c.corruption.empty()) {
      exec(fmt::format("UPDATE semantic_chunks SET {} WHERE ordinal=0", c.corruption));
    }
    // Taken after the corruption and with rowids, so a refused reuse may neither change a column
    // nor delete and reinsert a row.
    const std::string before = rows("SELECT rowid,* FROM semantic_chunks ORDER BY rowid");
    const auto outcome = reuse(task, p);
    if (c.message.empty()) {
      expect_reused(outcome, 2);
    } else {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error().to_string(), c.message) << c.name;
      EXPECT_EQ(rows("SELECT rowid,* FROM semantic_chunks ORDER BY rowid"), before) << c.name;
    }
  }
}

TEST_F(DonorTest, TheDestinationDonatesFirstThenTheNewestGeneration) {
  const IndexedPassage p = passage("/r/a.txt", "shared words");
  const std::int64_t older = add_generation();
  const std::int64_t newer = add_generation();
  // The generations get different chunk counts: one here, two in the newer one and later three in
  // the destination. The count therefore confirms which donor was picked.
  const SourceTask task = done(older, p, {0, 12});
  done(newer, p, {0, 6, 12});
  auto donor = admit_donor_generation(*store_, destination_, task).value();
  ASSERT_TRUE(donor);
  EXPECT_EQ(donor->generation, newer);
  EXPECT_EQ(donor->expected_chunks, 2);

  // The destination was created before both others, yet it now wins: its own finished task comes
  // before any newer generation.
  done(destination_, p, {0, 3, 6, 12});
  donor = admit_donor_generation(*store_, destination_, task).value();
  ASSERT_TRUE(donor);
  EXPECT_EQ(*donor, (DonorTask{destination_, task.task_key, 3}));

  // Another fingerprint or other dimensions never donate.
  const std::int64_t foreign = add_generation("other");
  const std::int64_t narrow = add_generation(kTestFingerprint, 8);
  // Removes the three valid donors, so that only the two unfit generations could still answer.
  exec(fmt::format("DELETE FROM semantic_tasks WHERE generation IN ({},{},{})", destination_, older, newer));
  // The task itself keeps the usual fingerprint and key. Only the fingerprint of its generation
  // can rule it out here, and only the dimensions in the next line.
  done(foreign, p, {0, 12});
  done(narrow, p, {0, 12});
  EXPECT_EQ(admit_donor_generation(*store_, destination_, task).value(), std::nullopt);
  // A destination id that does not exist gives no donor rather than an error.
  EXPECT_EQ(admit_donor_generation(*store_, 12345, task).value(), std::nullopt);
}

TEST_F(DonorTest, TextTakesChunksFromACompatibleActiveVariantMediaNever) {
  // Differs from the base fingerprint only by its suffix, so an exact comparison of generations
  // would refuse this donor.
  const std::string text_only = std::string(kTestFingerprint) + ":text-only";
  const std::int64_t active = add_generation(text_only);
  set_active(active);
  const IndexedPassage p = passage("/r/a.txt", "words");
  // The text-only run recorded the base fingerprint as the task policy.
  done(active, p, {0, 5}, text_only);
  // The wanted task is built with the plain fingerprint, yet it gets the chunk from the active
  // generation that carries the suffixed one.
  expect_reused(reuse(build_text_source_task(p, kTestFingerprint), p), 1);

  const std::int64_t file_id = add_file("/r/a.png");
  const media::MediaFingerprint fingerprint{.path = "/r/a.png", .sha256 = sha256_hex("png"), .size = 3,
                                            .mtime_ns = 42};
  // A done media task of the active generation with the very same identity:
  // media only ever takes chunks across an exactly equal fingerprint.
  const SourceTask media = build_media_source_task("/r/a.png", file_id, fingerprint.sha256, kTestFingerprint);
  // The donor is complete, with one chunk recorded and one stored, so the fingerprint of its
  // generation is the only reason left for the miss.
  add_task(active, media, "done", 1);
  // Media chunks have no passage; they carry the negated file id in that column.
  add_chunk(active, ChunkRow{.passage_id = -file_id, .path = "/r/a.png", .content_hash = fingerprint.sha256,
                             .source_type = "image", .task_key = media.task_key});
  ASSERT_TRUE(start_source_task(*store_, destination_, media));
  const auto outcome = verify_reusable_media_task(*store_, destination_, media, file_id, fingerprint);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_FALSE(outcome->reused);
}

TEST_F(DonorTest, MediaReuseCarriesTheFileAndForgetsItsFailure) {
  const std::int64_t file_id = add_file("/r/clip.mp4");
  const media::MediaFingerprint fingerprint{.path = "/r/clip.mp4", .sha256 = sha256_hex("clip"), .size = 900,
                                            .mtime_ns = 123};
  const SourceTask task = build_media_source_task("/r/clip.mp4", file_id, fingerprint.sha256, kTestFingerprint);
  const std::int64_t older = add_generation();
  add_task(older, task, "done", 2);
  for (const auto& [ordinal, type] : {std::pair{0, "video"}, std::pair{1, "audio"}}) {
    // The donor chunks hold size 1 and time 2, unlike the current 900 and 123. The final rows show
    // that the copy takes these values from the current fingerprint. One file may own chunks of
    // several source types, here video and audio.
    add_chunk(older, ChunkRow{.passage_id = -file_id, .ordinal = ordinal, .path = "/r/clip.mp4", .kind = "frame",
                              .number = 7, .content_hash = fingerprint.sha256, .vector = unit_vector(1),
                              .source_type = type, .file_size = 1, .file_mtime = 2, .task_key = task.task_key});
  }
  ASSERT_TRUE(start_source_task(*store_, destination_, task));
  add_media_error(destination_, "/r/clip.mp4");

  // For media, a wrong hash is reported as a mapping error; text tasks have a separate hash
  // message.
  SourceTask wrong = task;
  wrong.source_hash = sha256_hex("other");
  auto outcome = verify_reusable_media_task(*store_, destination_, wrong, file_id, fingerprint);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().to_string(), "Media task mapping differs from current source");

  // The refusal above left the started task usable, so the correct one still succeeds.
  outcome = verify_reusable_media_task(*store_, destination_, task, file_id, fingerprint);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(*outcome, (ReuseOutcome{.reused = true, .chunks = 2}));
  EXPECT_EQ(rows(fmt::format("SELECT source_type,kind,number,file_size,file_mtime FROM semantic_chunks "
                             "WHERE generation={} ORDER BY rowid",
                             destination_)),
            "video|frame|7|900|123\naudio|frame|7|900|123\n");
  // Successful reuse also deletes the failure recorded earlier for this file in the destination.
  EXPECT_EQ(rows("SELECT count(*) FROM semantic_media_errors"), "0\n");
  EXPECT_EQ(task_state(destination_, task), "done|1|2|NULL\n");
}

TEST_F(DonorTest, CopyBudgetAndMissingTask) {
  const IndexedPassage p = passage("/r/a.txt", "budget");
  const std::int64_t older = add_generation();
  const SourceTask task = done(older, p, {0, 6});
  // Fills the destination with 99,999 rows, one below the limit of 100,000. They belong to no task
  // of this test, and their passage ids start at 101, well away from the real passage.
  exec(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<99999) "
      "INSERT INTO semantic_chunks(generation,passage_id,ordinal,path,kind,number,content_hash,start_byte,"
      "end_byte,snippet,vector) SELECT {},100+i,0,'/r/other','line',1,'h',0,0,'',x'00' FROM n",
      destination_));
  // Without a task row to mark, the copy is undone.
  Status status = copy_donor_chunks(*store_, destination_, task, older, task.task_key, 1, std::nullopt, std::nullopt);
  // One more chunk would just fit the budget, so the refusal comes from the task that was never
  // started. The unchanged count then shows that the inserted copy was rolled back.
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().to_string(), "Missing source task during reuse");
  EXPECT_EQ(chunk_count(destination_), 99'999);

  ASSERT_TRUE(start_source_task(*store_, destination_, task));
  // The donor has a single chunk, but the caller announces two. The budget is judged by the
  // announced count: 99,999 + 2 is 100,001, one too many.
  status = copy_donor_chunks(*store_, destination_, task, older, task.task_key, 2, std::nullopt, std::nullopt);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().to_string(), "Generation exceeds semantic chunk budget");
  EXPECT_EQ(chunk_count(destination_), 99'999);
  // A count beyond any column value is still a budget refusal: the sum saturates.
  status = copy_donor_chunks(*store_, destination_, task, older, task.task_key,
                             std::numeric_limits<std::uint64_t>::max(), std::nullopt, std::nullopt);
  // With wrapping arithmetic, the largest 64-bit value plus 99,999 would come out as 99,998 and
  // slip under the limit.
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().to_string(), "Generation exceeds semantic chunk budget");
  // The limit is inclusive: 99,999 + 1 reaches exactly 100,000 and is accepted. The same started
  // task still works after both refusals.
  EXPECT_TRUE(copy_donor_chunks(*store_, destination_, task, older, task.task_key, 1, std::nullopt, std::nullopt));
  EXPECT_EQ(chunk_count(destination_), 100'000);
}

}  // namespace
}  // namespace trovex
