/*
 * Checks how indexed files and passages become the list of embedding tasks, from hashing one
 * task's identity up to planning a whole index. The first tests call the pure builders directly,
 * and the fixture tests fill a lexical index and then plan from it. Text tasks come first and
 * media tasks follow when a media policy is given. A task's key, content digest and policy string
 * are compared with values built by hand, so a change in the hashing format shows up here. The
 * last tests cover the resource budgets and the service's own overload.
 */
#include "trovex-service/planning.h"

#include "trovex-service/lib.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "base/text.h"
#include "trovex-service/tests/store_fixture.h"

namespace trovex {
namespace {

using testing::kTestFingerprint;
using testing::StoreTest;

// Each field is written as its byte length, a colon and the field, then the whole string is
// hashed. Lengths count UTF-8 bytes, not characters: "/r/é.png" has 8 characters but 9 bytes,
// hence the prefix 9.
TEST(TaskIdentity, LengthPrefixedFields) {
  EXPECT_EQ(hash_task_identity({"text", "a.txt", "line", "1"}), sha256_hex("4:text5:a.txt4:line1:1"));
  EXPECT_EQ(hash_task_identity({"media", "/r/é.png"}), sha256_hex("5:media9:/r/é.png"));
  EXPECT_EQ(hash_task_identity({}), sha256_hex(""));
  // The lengths keep field boundaries apart.
  EXPECT_NE(hash_task_identity({"ab", "c"}), hash_task_identity({"a", "bc"}));
}

// The prefix is at most 512 bytes and backs up rather than splitting a UTF-8 character. With 511
// letters before "é", the character would fill bytes 512 and 513, so 511 bytes remain. With 510
// letters it ends exactly at 512 and is kept, while the "a" after it is dropped.
TEST(TaskIdentity, TitlePrefixEndsOnACharacterBoundary) {
  struct Case {
    std::string name;
    std::string file_name;
    std::size_t prefix_bytes;
  };
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"short", "a.txt", 5},
      {"512 ASCII", std::string(512, 'a'), 512},
      {"600 ASCII", std::string(600, 'a'), 512},
      {"two-byte character across 512", std::string(511, 'a') + "é", 511},
      {"two-byte character ending at 512", std::string(510, 'a') + "éa", 512},
      {"four-byte character across 512", std::string(510, 'a') + "😀", 510},
  };
  for (const Case& c : cases) EXPECT_EQ(title_prefix(c.file_name).size(), c.prefix_bytes) << c.name;
}

// The key is made from the source type, path, kind and number. The passage text goes into the
// content digest instead, so an edited passage keeps its key.
TEST(TaskIdentity, TextTaskFields) {
  const IndexedPassage passage{.passage_id = 42, .path = "/r/a.txt", .filename = "a.txt", .text = "hello",
                               .kind = "line", .number = 7};
  const std::string base(kTestFingerprint);
  // The ":text-only" suffix is stripped: the task expected below records the bare base as its
  // policy.
  const SourceTask task = build_text_source_task(passage, base + ":text-only");
  EXPECT_EQ(task, (SourceTask{hash_task_identity({"text", "/r/a.txt", "line", "7"}), "/r/a.txt", "text",
                              sha256_hex("hello"), sha256_hex("a.txt"), base, 42}));
  IndexedPassage changed = passage;
  changed.text = "other";
  EXPECT_EQ(build_text_source_task(changed, base).task_key, task.task_key);
  // Only the number differs from the previous check, which shows that position within the file is
  // part of the key.
  changed.number = 8;
  EXPECT_NE(build_text_source_task(changed, base).task_key, task.task_key);
}

// Plans straight from the fixture's index and store, without a service around them.
class PlanningTest : public StoreTest {
 protected:
  Result<std::vector<SourceTask>> plan(const std::optional<media::MediaPolicy>& policy) {
    return plan_source_tasks(*index_, *store_, kTestFingerprint, policy);
  }
  // Extending an empty file with truncate gives it the wanted size without writing the data, and
  // reading it back yields zeros.
  std::filesystem::path sparse_file(std::string_view name, off_t size) {
    const auto path = tree_.write(name, "");
    EXPECT_EQ(::truncate(path.c_str(), size), 0);
    return path;
  }
  // The assertion returns from this helper alone, so a failed statement is reported but the
  // calling test carries on.
  void lexical(std::string_view sql) {
    const auto status = index_->connection.execute(sql);
    ASSERT_TRUE(status) << status.error().to_string();
  }
};

// The first usable passage lies behind 71 blank ones, so paging has to advance by the passages
// read and not by the tasks made. A page that yields no task must not be taken for the end.
TEST_F(PlanningTest, BlankPassagesAreSkippedAndPagingMovesPastThem) {
  add_file("/r/a.txt");
  // A whole first page of blank passages, then real ones.
  for (int i = 0; i < 70; ++i) add_passage("/r/a.txt", i % 2 == 0 ? " \t\n" : "\u3000", "line", i + 1);
  add_passage("/r/a.txt", "", "line", 71);
  const std::int64_t first = add_passage("/r/a.txt", "one", "line", 72);
  // Surrounding spaces do not make a passage blank, so this one still gets a task.
  const std::int64_t second = add_passage("/r/a.txt", " two ", "line", 73);
  const auto tasks = plan(std::nullopt);
  ASSERT_TRUE(tasks) << tasks.error().to_string();
  ASSERT_EQ(tasks->size(), 2u);
  EXPECT_EQ((*tasks)[0].passage_id, first);
  EXPECT_EQ((*tasks)[1].passage_id, second);
}

TEST_F(PlanningTest, MediaFilesFollowTextInFileOrder) {
  const std::int64_t text_file = add_file(path_to_text(tree_.write("notes.txt", "x")));
  add_passage(path_to_text(tree_.path("notes.txt")), "notes");
  // 70 MiB is above the image budget of 64 MiB. The video below has the same size but is still
  // hashed, so that limit depends on the kind of media.
  const auto big_image = sparse_file("big.PNG", 70 << 20);
  const auto big_video = sparse_file("big.mp4", 70 << 20);
  const auto small = tree_.write("small.flac", "fLaC");
  const std::int64_t image_id = add_file(path_to_text(big_image));
  const std::int64_t video_id = add_file(path_to_text(big_video));
  // This path is never written to disk. The file is still planned, with an empty digest, and does
  // not make planning fail.
  const std::int64_t missing_id = add_file(path_to_text(tree_.path("gone.jpg")));
  const std::int64_t audio_id = add_file(path_to_text(small));
  (void)text_file;

  auto tasks = plan(std::nullopt);
  ASSERT_TRUE(tasks) << tasks.error().to_string();
  EXPECT_EQ(tasks->size(), 1u) << "no policy, no media";

  tasks = plan(media::MediaPolicy{});
  ASSERT_TRUE(tasks) << tasks.error().to_string();
  ASSERT_EQ(tasks->size(), 5u);
  EXPECT_EQ((*tasks)[0].source_type, "text");
  // The expected digest is fed 1 MiB of zeros 70 times, so the test never holds the whole 70 MiB
  // in memory.
  const std::string zeros_70mib = [] {
    Sha256 hash;
    const std::string block(1 << 20, '\0');
    for (int i = 0; i < 70; ++i) hash.update(block);
    return hash.finish_hex();
  }();
  const std::vector<SourceTask> media_tasks(tasks->begin() + 1, tasks->end());
  const std::vector<SourceTask> expected = {
      // Over the 64 MiB image budget: planned without a digest.
      build_media_source_task(path_to_text(big_image), image_id, "", kTestFingerprint),
      build_media_source_task(path_to_text(big_video), video_id, zeros_70mib, kTestFingerprint),
      build_media_source_task(path_to_text(tree_.path("gone.jpg")), missing_id, "", kTestFingerprint),
      build_media_source_task(path_to_text(small), audio_id, sha256_hex("fLaC"), kTestFingerprint),
  };
  EXPECT_EQ(media_tasks, expected);
  // Media tasks have no passage, so they carry the negated file id, which keeps them apart from
  // positive passage ids.
  EXPECT_EQ(expected[0].passage_id, -image_id);
  EXPECT_EQ(expected[0].policy, kTestFingerprint);
  EXPECT_EQ(expected[0].title_hash, "");
}

TEST_F(PlanningTest, MediaFileAndTaskBudgets) {
  // Inserts 10,000 media rows in one statement. Exactly the limit must pass, and the audio file
  // added later is number 10,001, which shows that images and audio share one count.
  lexical("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<10000) "
          "INSERT INTO files(path,root,filename,content) SELECT '/nonexistent/'||i||'.jpg','/r',i||'.jpg','' FROM n");
  auto tasks = plan(media::MediaPolicy{});
  ASSERT_TRUE(tasks) << tasks.error().to_string();
  EXPECT_EQ(tasks->size(), 10'000u);
  add_file("/nonexistent/last.mp3");
  tasks = plan(media::MediaPolicy{});
  ASSERT_FALSE(tasks);
  EXPECT_EQ(tasks.error().to_string(), "Media generation exceeds 10000-file resource budget");

  // Clears the media rows so that the file budget cannot be what fails in the second half.
  lexical("DELETE FROM files");
  add_file("/r/a.txt");
  lexical("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<100000) "
          "INSERT INTO passages(text,file_path,kind,number) SELECT 'w'||i,'/r/a.txt','line',i FROM n");
  tasks = plan(std::nullopt);
  ASSERT_TRUE(tasks) << tasks.error().to_string();
  EXPECT_EQ(tasks->size(), 100'000u);
  // With 100,000 text tasks already at the limit, one media file makes 100,001 and trips the total
  // budget.
  add_file("/r/b.png");
  tasks = plan(media::MediaPolicy{});
  ASSERT_FALSE(tasks);
  EXPECT_EQ(tasks.error().to_string(), "Semantic source task budget exceeded");
}

TEST_F(PlanningTest, TheServicePlansUnderItsCurrentFingerprint) {
  // One audio file that also has a passage, so it yields both a text task and a media task.
  const std::int64_t file = add_file(path_to_text(tree_.write("a.mp3", "ID3")));
  add_passage(path_to_text(tree_.path("a.mp3")), "lyrics");
  const std::string run_fingerprint = std::string(kTestFingerprint) + ":custom-2-0-0-5000-0-1-0-0";
  // The index and store are moved into the service, so the fixture's plan() must not be used after
  // this line.
  HybridSearchService service{std::move(*index_), std::move(*store_), run_fingerprint, nullptr, {}};
  const auto tasks = plan_source_tasks(service, media::MediaPolicy{});
  ASSERT_TRUE(tasks) << tasks.error().to_string();
  ASSERT_EQ(tasks->size(), 2u);
  // Text tasks record the base, media tasks the run fingerprint itself.
  EXPECT_EQ((*tasks)[0].policy, kTestFingerprint);
  EXPECT_EQ((*tasks)[1].policy, run_fingerprint);
  EXPECT_EQ((*tasks)[1].passage_id, -file);
}

}  // namespace
}  // namespace trovex
