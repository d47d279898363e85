/*
 * Checks when a staging generation may replace the active one, and what must stay unchanged when
 * it may not. The fixture sets up an active generation, an empty staging one and a single text
 * task that is not yet stored; each test adds the rows it needs and calls activate(). Refusals are
 * compared by their exact message, most of them followed by a check that the database, registry
 * and cached graph are as before. Successful switches are checked in the stored metadata and in
 * the graph kept in memory.
 */
#include "trovex-service/activation.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "trovex-service/ann_graph.h"
#include "trovex-service/store/tasks.h"
#include "trovex-service/tests/store_fixture.h"

namespace trovex {
namespace {

using testing::ChunkRow;
using testing::StoreTest;
using testing::set_mtime;

// Holds one store with two generations, so each test starts from a state in which a switch is
// possible but has not been made.
class ActivationTest : public StoreTest {
 protected:
  // The base set-up comes first because the helpers need its store. The task is only built here,
  // not inserted, so the staging generation begins without tasks or chunks.
  void SetUp() override {
    StoreTest::SetUp();
    previous_ = add_generation();
    set_active(previous_);
    staging_ = add_generation();
    add_file("/r/a.txt");
    passage_ = passage_row(add_passage("/r/a.txt", "alpha beta"));
    task_ = build_text_source_task(passage_, testing::kTestFingerprint);
  }

  // Uses EXPECT because GoogleTest's ASSERT macros return without a value and so do not compile in
  // a function that returns one. A failed read is reported and gives -1.
  std::int64_t revision() {
    auto revision = read_corpus_revision(*store_);
    EXPECT_TRUE(revision);
    return revision ? *revision : -1;
  }

  // Turns the result into text, so that a failing comparison prints the real error. Unless a test
  // passes a revision, the current one is read just before the call, which satisfies the corpus
  // check.
  std::string activate(std::span<const media::MediaFingerprint> media = {}, const DocumentFingerprints& documents = {},
                       std::optional<std::int64_t> expected_revision = std::nullopt) {
    const std::int64_t expected = expected_revision.value_or(revision());
    auto status = activate_generation(*store_, staging_, expected, media, documents);
    return status ? "activated" : status.error().to_string();
  }

  // Covers both places an activation changes: the tables (active id, generations, stored graph)
  // and the process (registry, cached graph). It expects exactly two generations, so it does not
  // fit a test that adds a third.
  void expect_untouched() {
    EXPECT_EQ(query_int("SELECT active_generation FROM semantic_meta"), previous_);
    EXPECT_EQ(query_int("SELECT count(*) FROM semantic_generations"), 2);
    EXPECT_EQ(query_int(fmt::format("SELECT ann_blob IS NULL FROM semantic_generations WHERE id={}", staging_)), 1);
    EXPECT_EQ(store_->registry->size_for_testing(), 0u);
    EXPECT_FALSE(store_->cached_graph);
  }

  std::int64_t previous_ = 0;
  std::int64_t staging_ = 0;
  IndexedPassage passage_;
  SourceTask task_;
};

// Each case breaks one rule about tasks and chunks, and all share one staging generation. The
// arrange closures run inside the loop, after the clean-up, not when the table is built.
TEST_F(ActivationTest, RefusesIncompleteGenerations) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"running task",
       [&] { add_task(staging_, task_, "running", std::nullopt); },
       "Semantic generation contains incomplete source tasks"},
      {"done task short of its chunks",
       [&] {
         // Three boundaries make two chunks, 0 to 5 and 5 to 10, so the recorded count of 3 is one
         // too high.
         add_task(staging_, task_, "done", 3);
         add_text_chunks(staging_, task_, passage_, {0, 5, 10}, true);
       },
       "Semantic generation contains incomplete source tasks"},
      {"failed task that kept a chunk",
       [&] {
         // A failed task is acceptable only without chunks; the single chunk from 0 to 10 is what
         // makes this case fail.
         add_task(staging_, task_, "failed", std::nullopt);
         add_text_chunks(staging_, task_, passage_, {0, 10}, true);
       },
       "Semantic generation contains incomplete source tasks"},
      {"chunk of no task",
       [&] { add_text_chunks(staging_, task_, passage_, {0, 10}, false); },
       "Semantic generation contains chunks without completed sources"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the rows of the case before, which would otherwise add a second reason for refusal
    // and hide the one under test.
    exec(fmt::format("DELETE FROM semantic_tasks WHERE generation={0}; DELETE FROM semantic_chunks WHERE generation={0}",
                     staging_));
    exec(fmt::format("DELETE FROM semantic_chunks WHERE generation={}", staging_));
    c.arrange();
    EXPECT_EQ(activate(), c.error);
    expect_untouched();
  }
}

// Follows one graph through all the places it should be found after a switch: the stored digest,
// the store's cache, the registry and the traced lookup.
TEST_F(ActivationTest, SwitchesToTheStagingGenerationAndKeepsItsGraphReady) {
  add_task(staging_, task_, "done", 2);
  add_text_chunks(staging_, task_, passage_, {0, 5, 10}, true);
  // Every other generation goes, staging or active.
  const std::int64_t other = add_generation("other");
  EXPECT_EQ(activate(), "activated");
  EXPECT_EQ(query_int("SELECT active_generation FROM semantic_meta"), staging_);
  EXPECT_EQ(rows("SELECT id FROM semantic_generations"), fmt::format("{}\n", staging_));
  EXPECT_NE(other, staging_);
  // A SHA-256 digest written in hexadecimal has 64 characters.
  EXPECT_EQ(query_int(fmt::format("SELECT length(ann_sha256) FROM semantic_generations WHERE id={}", staging_)), 64);
  ASSERT_TRUE(store_->cached_graph);
  EXPECT_EQ(store_->cached_graph->generation, staging_);
  // One entry for each of the two chunks added above.
  EXPECT_EQ(store_->cached_graph->graph->index.size(), 2u);
  const std::string sha = rows(fmt::format("SELECT ann_sha256 FROM semantic_generations WHERE id={}", staging_));
  // rows() ends each row with a newline, which has to be cut off before the digest can serve as a
  // lookup key.
  auto registered = lookup_prepared_graph(*store_->registry, staging_, testing::kTestFingerprint,
                                          sha.substr(0, sha.size() - 1));
  ASSERT_TRUE(registered);
  ASSERT_TRUE(*registered);
  // The registry must hand out the very graph the store has cached, not merely one for the same
  // generation.
  EXPECT_EQ(**registered, store_->cached_graph->graph);

  // The traced lookup finds it by the stored digest, inside its span.
  TraceRecorder recorder = new_trace_recorder(true);
  auto traced = lookup_prepared_graph_traced(recorder, "semantic.prepared_graph_lookup", std::nullopt, *store_,
                                             staging_, testing::kTestFingerprint);
  ASSERT_TRUE(traced) << traced.error().to_string();
  ASSERT_TRUE(*traced);
  EXPECT_EQ(**traced, store_->cached_graph->graph);
  // Another fingerprint is a plain miss: the call succeeds and the result is empty.
  auto unmatched = lookup_prepared_graph_traced(recorder, "semantic.prepared_graph_lookup", std::nullopt, *store_,
                                            staging_, "another fingerprint");
  ASSERT_TRUE(unmatched);
  EXPECT_FALSE(*unmatched);
  // A generation id with no row is different from a miss: the lookup itself fails.
  EXPECT_FALSE(lookup_prepared_graph_traced(recorder, "semantic.prepared_graph_lookup", std::nullopt, *store_,
                                            staging_ + 100, testing::kTestFingerprint));
  const SearchMetrics metrics = finish_trace_recorder(std::move(recorder), 0);
  ASSERT_TRUE(metrics.trace);
  // Three traced lookups were made, a hit, a miss and a failure, and each must leave its span. The
  // direct registry lookup above is not traced.
  ASSERT_EQ(metrics.trace->size(), 3u);
  EXPECT_EQ(metrics.trace->front().name, "semantic.prepared_graph_lookup");
}

// A failed task without chunks counts as settled, so a generation of nothing else may still go
// live, with a graph that exists but holds no entries.
TEST_F(ActivationTest, AllFailedTasksActivateAnEmptyGraph) {
  add_task(staging_, task_, "failed", std::nullopt);
  EXPECT_EQ(activate(), "activated");
  ASSERT_TRUE(store_->cached_graph);
  EXPECT_EQ(store_->cached_graph->graph->index.size(), 0u);
}

TEST_F(ActivationTest, CorpusChangeBeforeTheSwitchLeavesNoRegistryEntry) {
  add_task(staging_, task_, "done", 1);
  add_text_chunks(staging_, task_, passage_, {0, 10}, true);
  // Taken before the file is added, so it plays the part of a run that began on the older corpus.
  const std::int64_t start = revision();
  add_file("/r/late.txt");
  EXPECT_EQ(activate({}, {}, start), "Indexed corpus changed during semantic rebuild; retry required");
  expect_untouched();
  // Nothing was lost: the same staging generation activates once retried.
  EXPECT_EQ(activate(), "activated");
}

// Walks one file through a changed time, a changed size and back to its recorded state. The only
// task is a failed one without chunks, so refusals can come only from the source check.
TEST_F(ActivationTest, SourcesMustBeUnchangedSinceEmbedded) {
  add_task(staging_, task_, "failed", std::nullopt);
  const auto file = tree_.write("clip.mp4", "media bytes");
  // Times are set by hand, so the outcome does not depend on the clock or on how finely the file
  // system records time.
  set_mtime(file, 1'000'000);
  auto taken = media::fingerprint_media_file(file, 1024);
  ASSERT_TRUE(taken);
  const media::MediaFingerprint recorded = *taken;

  // Same bytes, new modification time.
  set_mtime(file, 2'000'000);
  EXPECT_EQ(activate(std::span(&recorded, 1)), "Source changed during semantic indexing; retry required");
  expect_untouched();
  // The same stale fingerprint goes in through the document map instead of the media list; both
  // routes must be checked.
  EXPECT_EQ(activate({}, DocumentFingerprints{{"/r/clip.mp4", recorded}}),
            "Source changed during semantic indexing; retry required");

  // Grown: refused by the byte budget of the recorded size.
  tree_.write("clip.mp4", "media bytes, and more");
  // The old time is restored, so only the size differs: 21 bytes now against the 11 recorded.
  set_mtime(file, 1'000'000);
  EXPECT_EQ(activate(std::span(&recorded, 1)), media::media_file_too_large(recorded.size).to_string());
  expect_untouched();

  // With bytes and time back at their recorded values the same fingerprint passes, which shows
  // that the earlier refusals left nothing behind.
  tree_.write("clip.mp4", "media bytes");
  set_mtime(file, 1'000'000);
  EXPECT_EQ(activate(std::span(&recorded, 1)), "activated");
}

// Tests the cut-off on both sides and then the case where the corpus is too young to have one.
TEST_F(ActivationTest, DirtyPathsOfTheLastHundredThousandRevisionsSurvive) {
  add_task(staging_, task_, "failed", std::nullopt);
  exec("DELETE FROM semantic_dirty_paths");
  exec("INSERT INTO semantic_dirty_paths(path,revision) VALUES ('/old',149999),('/kept',150000)");
  // The new floor is 250000 - 100000 = 150000. The path at exactly 150000 stays, while the one at
  // 149999 falls just below and is dropped.
  exec("UPDATE semantic_meta SET corpus_revision=250000,dirty_floor=10");
  EXPECT_EQ(activate(), "activated");
  EXPECT_EQ(rows("SELECT dirty_floor FROM semantic_meta"), "150000\n");
  EXPECT_EQ(rows("SELECT path FROM semantic_dirty_paths"), "/kept\n");

  // Here 50000 - 100000 is negative, so the floor must stay at 10 rather than move backwards.
  exec("UPDATE semantic_meta SET corpus_revision=50000,dirty_floor=10");
  // The former staging generation is now the active one, so a second switch needs a new one with
  // its own task.
  staging_ = add_generation();
  add_task(staging_, task_, "failed", std::nullopt);
  EXPECT_EQ(activate(), "activated");
  EXPECT_EQ(rows("SELECT dirty_floor FROM semantic_meta"), "10\n");
}

}  // namespace
}  // namespace trovex
