/*
 * Checks vector search over the active generation, from turning one distance into a score up to
 * whole searches with filters and damaged data. The fixture writes chunks at chosen similarities
 * to a fixed query vector, and build_graph then stores the nearest-neighbour graph that the search
 * loads. Chunks therefore have to be added before the graph is built. Results are compared as
 * short strings of path, kind and score. The trace is read as well, since it shows what hits alone
 * cannot: the number of passes, cache use and disk checks.
 */
#include "trovex-service/semantic_retrieval.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "trovex-service/tests/semantic_fixture.h"

namespace trovex::testing {

namespace {

// Keeps the recorder and root span of the latest search, so that a test can look at its trace
// afterwards.
class SemanticRetrieval : public SemanticFixture {
 protected:
  Result<std::vector<SearchHit>> search(std::uint64_t limit, const SearchFilters& filters = {},
                                        std::optional<std::string> lane = std::nullopt,
                                        std::string_view fingerprint = kTestFingerprint) {
    // A fresh recorder for each call, so metrics() describes just the latest search.
    recorder_ = new_trace_recorder(true);
    root_ = open_trace_span(recorder_, "semantic.retrieval", std::nullopt);
    auto hits = search_semantic_generation(*store_, kQuery, fingerprint, limit, filters, lane, recorder_, root_);
    close_trace_span(recorder_, root_);
    // Checked here so that each search through this helper, including refused ones, proves that
    // its transaction was closed.
    EXPECT_FALSE(store_->connection.in_transaction()) << "every way out ends the read transaction";
    return hits;
  }
  // Moves the recorder out, so call it at most once after each search.
  SearchMetrics metrics() { return finish_trace_recorder(std::move(recorder_), 0); }

  // Renders a hit as, for example, "a.txt semantic 0.90". Two decimals hide the rounding of
  // single-precision distances.
  std::vector<std::string> names(const std::vector<SearchHit>& hits) const {
    std::vector<std::string> out;
    for (const auto& hit : hits) out.push_back(fmt::format("{} {} {:.2f}", relative(hit.path), hit.match_kind, hit.score));
    return out;
  }
  // Gives the number of chunks asked for in each graph pass, in order, which shows how the search
  // widened. The trace must be present, as it is when the recorder is enabled.
  static std::vector<std::uint64_t> requested(const SearchMetrics& m) {
    std::vector<std::uint64_t> out;
    for (const auto& span : *m.trace)
      if (span.name == "semantic.ann_pass") out.push_back(span.counters.at("requested_chunks"));
    return out;
  }

  TraceRecorder recorder_ = new_trace_recorder(false);
  std::optional<SpanHandle> root_;
};

// Similarity is 1 minus distance, and the cut itself is kept: 0.75 gives 0.25 and counts, while
// 0.76 gives 0.24 and yields no match. A distance that is not finite is an error, not a missing
// match.
TEST(MatchSimilarity, CutAtAQuarterInSinglePrecision) {
  EXPECT_EQ(*match_similarity(0.76F), std::nullopt);
  EXPECT_EQ(*match_similarity(0.75F), 0.25F);
  EXPECT_EQ(*match_similarity(0.0F), 1.0F);
  for (const float distance : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    const auto refused = match_similarity(distance);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "ANN produced nonfinite distance");
  }
}

TEST(SortAnnMatches, NearestFirstTiesByKey) {
  // Negative and positive zero compare equal, so keys 1 and 2 tie and the smaller key goes first,
  // just as 3 goes before 9 at 0.5.
  std::vector<AnnMatch> matches = {{9, 0.5F}, {3, 0.5F}, {1, -0.0F}, {2, 0.0F}, {7, 0.1F}};
  sort_ann_matches(matches);
  EXPECT_EQ(matches, (std::vector<AnnMatch>{{1, -0.0F}, {2, 0.0F}, {7, 0.1F}, {3, 0.5F}, {9, 0.5F}}));
}

// A limit of 0 would return early with no hits, so passing it with a bad vector proves that the
// vector is checked first.
TEST_F(SemanticRetrieval, QueryVectorIsCheckedBeforeTheLimit) {
  build_graph();
  const std::vector<float> wrong = {1, 0, 0}, nan = {1, std::numeric_limits<float>::quiet_NaN(), 0, 0};
  for (const auto& vector : {wrong, nan}) {
    const auto refused = search_semantic_quiet(*store_, vector, kTestFingerprint, 0, {}, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Invalid query vector");
  }
  const auto none = search(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The one span is the root opened by search() itself.
  EXPECT_EQ(metrics().trace->size(), 1) << "limit 0 touches nothing";
}

// Covers another fingerprint, no active generation, and an active one whose dimensions do not fit
// the query. Each is an empty success rather than an error.
TEST_F(SemanticRetrieval, NoUsableGenerationGivesNoHits) {
  add_text_chunk("a.txt", at_similarity(0.9));
  build_graph();
  EXPECT_TRUE(search(5, {}, std::nullopt, "other-model:policy")->empty());
  set_active(std::nullopt);
  EXPECT_TRUE(search(5)->empty());
  set_active(add_generation(kTestFingerprint, kTestDimensions + 1));
  EXPECT_TRUE(search(5)->empty());
}

// The stored fingerprint carries a suffix, yet a search under the plain one still finds the
// generation.
TEST_F(SemanticRetrieval, TextOnlyGenerationServesTheBaseFingerprint) {
  exec(fmt::format("UPDATE semantic_generations SET fingerprint='{}:text-only'", kTestFingerprint));
  add_text_chunk("a.txt", at_similarity(0.9));
  build_graph();
  EXPECT_EQ(names(*search(5)), (std::vector<std::string>{"a.txt semantic 0.90"}));
}

// Three chunks of a.txt collapse into one hit that takes its score, snippet and location from the
// nearest. The files tied at 0.80 come out in path order, and low.txt is dropped because 0.2 is
// below 0.25.
TEST_F(SemanticRetrieval, OneHitPerFileAtItsNearestChunkInTheSemanticOrder) {
  add_text_chunk("a.txt", at_similarity(0.5), "far");
  add_text_chunk("a.txt", at_similarity(0.95), "near");
  add_text_chunk("a.txt", at_similarity(0.7), "middle");
  add_text_chunk("b.txt", at_similarity(0.8));
  add_text_chunk("c.txt", at_similarity(0.8));
  add_text_chunk("low.txt", at_similarity(0.2));  // below the cut
  add_media_chunk("d.png", at_similarity(0.6));
  build_graph();
  const auto hits = search(10);
  ASSERT_TRUE(hits) << hits.error().to_string();
  EXPECT_EQ(names(*hits), (std::vector<std::string>{"a.txt semantic 0.95", "b.txt semantic 0.80",
                                                    "c.txt semantic 0.80", "d.png semantic_image 0.60"}));
  EXPECT_EQ((*hits)[0].snippet, "near");
  // The fixture numbers chunks as they are added, and "near" was the second.
  EXPECT_EQ((*hits)[0].source, (SourceLocation{"line", 2}));
  EXPECT_EQ((*hits)[0].filename, "a.txt");

  const SearchMetrics m = metrics();
  std::vector<std::string> top;
  // Keeps the spans directly under the root, which sits at index 0, so work nested deeper does not
  // appear in the list.
  for (const auto& span : *m.trace)
    if (span.parent == 0) top.push_back(span.name);
  EXPECT_EQ(top, (std::vector<std::string>{"semantic.generation_snapshot", "semantic.prepared_graph_lookup",
                                           "semantic.ann_load", "semantic.filter_normalization",
                                           "semantic.eligibility", "semantic.ann_pass"}));
  // Ten files are never found, but the first pass already covers all seven chunks, so no second
  // one follows.
  EXPECT_EQ(m.trace->front().counters.at("ann_passes"), 1);
  EXPECT_EQ(m.trace->front().counters.at("result_files"), 4);
  EXPECT_EQ(names(*search(2)).size(), 2);
}

// The first search has to load and deserialize the graph. The second reuses both the graph and the
// set of eligible chunks, and skips the prepared-graph lookup altogether.
TEST_F(SemanticRetrieval, GraphAndEligibleChunksAreCachedAcrossCalls) {
  add_text_chunk("a.txt", at_similarity(0.9));
  build_graph();
  ASSERT_TRUE(search(5));
  auto first = metrics();
  const auto load = std::ranges::find(*first.trace, std::string("semantic.ann_load"), &TraceSpan::name);
  EXPECT_EQ(load->counters.at("cache_hit"), 0);
  EXPECT_TRUE(std::ranges::any_of(*first.trace, [](const TraceSpan& s) { return s.name == "semantic.ann_deserialize"; }));
  ASSERT_TRUE(search(5));
  auto second = metrics();
  EXPECT_EQ(std::ranges::find(*second.trace, std::string("semantic.ann_load"), &TraceSpan::name)->counters.at("cache_hit"), 1);
  EXPECT_EQ(std::ranges::find(*second.trace, std::string("semantic.eligibility"), &TraceSpan::name)->counters.at("cache_hit"), 1);
  EXPECT_FALSE(std::ranges::any_of(*second.trace, [](const TraceSpan& s) { return s.name == "semantic.prepared_graph_lookup"; }));
}

TEST_F(SemanticRetrieval, PassesDoubleUntilEnoughFilesOrEveryChunk) {
  // 100 chunks of two files: five files are never found.
  for (int i = 0; i < 100; ++i) add_text_chunk(i % 2 == 0 ? "even.txt" : "odd.txt", at_similarity(0.5 + i * 0.004));
  build_graph();
  // The first pass asks for four times the limit, 20 chunks, and each later one doubles that.
  // After 80 the next would be 160, which is capped at the 100 chunks there are.
  const auto hits = search(5);
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 2);
  EXPECT_EQ(requested(metrics()), (std::vector<std::uint64_t>{20, 40, 80, 100}));

  SearchFilters one_file;
  // The folder is the root of the test tree, so both files stay eligible. With a limit of 1, the
  // first four chunks already hold enough files and the search stops.
  one_file.folder = tree_.root();
  ASSERT_TRUE(search(1, one_file));
  EXPECT_EQ(requested(metrics()), (std::vector<std::uint64_t>{4}));
}

TEST_F(SemanticRetrieval, FewEligibleChunksAreAskedForInOnePass) {
  add_text_chunk("a.txt", at_similarity(0.9));
  add_text_chunk("b.txt", at_similarity(0.8));
  add_text_chunk("c.txt", at_similarity(0.7));
  build_graph();
  // Four times the limit would be 20, but with three eligible chunks the request is cut to 3 and
  // nothing is left for another pass.
  ASSERT_TRUE(search(5));
  EXPECT_EQ(requested(metrics()), (std::vector<std::uint64_t>{3}));
  ASSERT_TRUE(search(std::numeric_limits<std::uint64_t>::max()));  // 4 × limit saturates
  EXPECT_EQ(requested(metrics()), (std::vector<std::uint64_t>{3}));
}

// The verdict on a media file is remembered within a search. The four media chunks belong to two
// files, so there are two checks, and changed.png is rejected for all of its chunks.
TEST_F(SemanticRetrieval, MediaFilesAreCheckedOnDiskOnceTextFilesNever) {
  add_media_chunk("changed.png", at_similarity(0.9));
  add_media_chunk("changed.png", at_similarity(0.85));
  add_media_chunk("changed.png", at_similarity(0.8));
  add_media_chunk("kept.png", at_similarity(0.7));
  add_text_chunk("gone.txt", at_similarity(0.6));
  build_graph();
  // The new content is 12 bytes long where the chunks recorded 6, so the file no longer matches
  // what was embedded.
  tree_.write("changed.png", "other pixels");
  std::filesystem::remove(tree_.path("gone.txt"));
  const auto hits = search(10);
  ASSERT_TRUE(hits);
  // The text file is gone from disk but still gives a hit, because text results are not checked
  // there.
  EXPECT_EQ(names(*hits), (std::vector<std::string>{"kept.png semantic_image 0.70", "gone.txt semantic 0.60"}));
  const SearchMetrics m = metrics();
  EXPECT_EQ(m.trace->front().counters.at("filesystem_checks"), 2);
  EXPECT_EQ(std::ranges::count(*m.trace, std::string("semantic.parent_filesystem_validation"), &TraceSpan::name), 2);
}

TEST_F(SemanticRetrieval, LaneAndFiltersRestrictTheChunks) {
  std::filesystem::create_directories(tree_.path("data2"));
  add_text_chunk("data/a.txt", at_similarity(0.9));
  // The folder "data2" starts with "data" but is not inside it. This chunk is the nearest of all,
  // so a plain string prefix test would put it at the top of the filtered results.
  add_text_chunk("data2/b.txt", at_similarity(0.95));
  add_media_chunk("data/talk.mp3", at_similarity(0.5), "audio");
  build_graph();
  SearchFilters folder;
  folder.folder = tree_.path("data");
  EXPECT_EQ(names(*search(5, folder)),
            (std::vector<std::string>{"data/a.txt semantic 0.90", "data/talk.mp3 semantic_audio 0.50"}));
  // The lane limits results by source type, so the nearer text chunks are left out.
  EXPECT_EQ(names(*search(5, {}, "audio")), (std::vector<std::string>{"data/talk.mp3 semantic_audio 0.50"}));
  SearchFilters missing;
  missing.folder = tree_.path("nowhere");
  // A folder that does not exist is reported as an error, so it cannot be mistaken for a search
  // without matches.
  EXPECT_FALSE(search(5, missing));
}

TEST_F(SemanticRetrieval, DamagedBlobFailsAndEndsTheTransaction) {
  add_text_chunk("a.txt", at_similarity(0.9));
  build_graph();
  // Only the recorded digest changes; the graph itself stays intact. No search has run yet, so the
  // graph must be read from the store and its digest compared.
  exec("UPDATE semantic_generations SET ann_sha256='0000'");
  // The helper also checks that the read transaction has ended, here on the failing path.
  const auto refused = search(5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ANN generation SHA256 mismatch; rebuild embeddings explicitly");
}

}  // namespace
}  // namespace trovex::testing
