/*
 * Tests how lexical and semantic result lists become one ranking. Each list adds weight / (60 +
 * rank) to a file's score, with ranks from 1 and a weight of 1.15 for lexical filename hits and 1
 * otherwise. The fused list is ordered by kind class, then score, then path. The candidate pool
 * size and the promotion of content hits to exact identifiers are tested beside it, since both
 * shape what fusion receives.
 */
#include "trovex-service/fusion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace trovex {
namespace {

// The filename is simply the whole path, and the source stays unset, so a test that needs a
// location must set it itself.
SearchHit hit(std::string path, std::string kind, std::string snippet = {}) {
  SearchHit h;
  h.path = std::move(path);
  h.filename = h.path;
  h.match_kind = std::move(kind);
  h.snippet = std::move(snippet);
  return h;
}

std::vector<std::string> paths(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.path + " " + h.match_kind);
  return out;
}

// The last two limits guard against overflow: four times 2^62 is 2^64, which wraps to 0 in 64 bits
// and would then give 20 instead of 1000.
TEST(CandidatePoolSize, FourTimesTheLimitBetweenTwentyAndAThousand) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 20}, {5, 20}, {6, 24}, {249, 996}, {250, 1000}, {std::uint64_t{1} << 62, 1000}, {~std::uint64_t{0}, 1000}};
  for (const auto& [limit, pool] : cases) EXPECT_EQ(candidate_pool_size(limit), pool) << limit;
}

// The exact filename leads with only 1/64, because its kind class is compared before any score.
TEST(FuseRankedHits, ReciprocalRanksOfBothListsInTheFusedOrder) {
  std::vector<SearchHit> lexical = {hit("/b/notes.txt", "filename"), hit("/a/plan.md", "content", "lexical snippet"),
                                    hit("/c/x.rs", "content"), hit("/e/name.txt", "exact_filename")};
  SearchHit semantic_plan = hit("/a/plan.md", "semantic", "semantic snippet");
  // Gives the semantic duplicate a location that the lexical hit lacks, so the check below can
  // tell whether it leaked into the fused hit.
  semantic_plan.source = SourceLocation{"page", 9};
  std::vector<SearchHit> semantic = {semantic_plan, hit("/d/song.mp3", "semantic_audio"),
                                     hit("/b/notes.txt", "semantic")};
  const auto fused = fuse_ranked_hits(lexical, semantic, 10);
  // The filename weight decides second place: notes.txt gets 1.15/61 + 1/63, about 0.0347, against
  // 0.0325 for plan.md, but unweighted it would have 0.0323 and fall behind. Found in both lists,
  // a content hit becomes "hybrid" while a filename hit keeps its kind.
  EXPECT_EQ(paths(fused), (std::vector<std::string>{"/e/name.txt exact_filename", "/b/notes.txt filename",
                                                   "/a/plan.md hybrid", "/d/song.mp3 semantic_audio",
                                                   "/c/x.rs content"}));
  EXPECT_DOUBLE_EQ(fused[0].score, 1.0 / 64);
  EXPECT_DOUBLE_EQ(fused[1].score, 1.15 / 61 + 1.0 / 63);
  EXPECT_DOUBLE_EQ(fused[2].score, 1.0 / 62 + 1.0 / 61);
  EXPECT_DOUBLE_EQ(fused[3].score, 1.0 / 62);
  EXPECT_DOUBLE_EQ(fused[4].score, 1.0 / 63);
  // The lexical hit stays: a semantic duplicate brings only its score.
  EXPECT_EQ(fused[2].snippet, "lexical snippet");
  EXPECT_FALSE(fused[2].source);

  EXPECT_EQ(fuse_ranked_hits(lexical, semantic, 2).size(), 2);
  EXPECT_TRUE(fuse_ranked_hits(lexical, semantic, 0).empty());
}

// Every hit stands alone at rank 1, so its score is its weight over 61.
TEST(FuseRankedHits, OnlyFilenameIsWeighted) {
  for (const char* kind : {"exact_filename", "exact_identifier", "hybrid", "path", "content", "name_terms"}) {
    const auto fused = fuse_ranked_hits({hit("/x", kind)}, {}, 10);
    EXPECT_DOUBLE_EQ(fused[0].score, 1.0 / 61) << kind;
  }
  EXPECT_DOUBLE_EQ(fuse_ranked_hits({hit("/x", "filename")}, {}, 10)[0].score, 1.15 / 61);
  const auto alone = fuse_ranked_hits({}, {hit("/s", "semantic_image")}, 10);
  EXPECT_DOUBLE_EQ(alone[0].score, 1.0 / 61);
  EXPECT_EQ(alone[0].match_kind, "semantic_image");
}

// The 2000 paths are all different and the limit is 5000, so only the fixed cap can bring the
// result down to 1000. The counters hold the input sizes, taken apart from that cut.
TEST(FuseRankedHits, TracedFusionCutsAtAThousand) {
  std::vector<SearchHit> lexical, semantic;
  for (int i = 0; i < 1000; ++i) lexical.push_back(hit("/l" + std::to_string(i), "content"));
  for (int i = 0; i < 1000; ++i) semantic.push_back(hit("/s" + std::to_string(i), "semantic"));
  TraceRecorder recorder = new_trace_recorder(true);
  const auto fused = fuse_ranked_hits_traced(recorder, "hybrid.rank_fusion", std::nullopt, lexical, semantic, 5000);
  EXPECT_EQ(fused.size(), 1000);
  const SearchMetrics metrics = finish_trace_recorder(std::move(recorder), 0);
  ASSERT_EQ(metrics.trace->size(), 1);
  EXPECT_EQ(metrics.trace->front().counters,
            (std::map<std::string, std::uint64_t>{{"lexical_files", 1000}, {"semantic_files", 1000}}));
}

// Scores need a total order because NaN compares false with everything under a plain less-than,
// which breaks what a sort requires. Here NaN ranks above infinity and 0.0 above -0.0.
TEST(SearchHitOrder, KindClassThenTotalOrderScoreThenPathBytes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  auto scored = [](std::string path, std::string kind, double score) {
    SearchHit h = hit(std::move(path), std::move(kind));
    h.score = score;
    return h;
  };
  std::vector<SearchHit> hits = {
      scored("/z", "content", 0.5),      scored("/neg0", "content", -0.0), scored("/pos0", "content", 0.0),
      scored("/nan", "content", nan),    scored("/inf", "semantic", inf),  scored("/id", "exact_identifier", 0.0),
      scored("/ef", "exact_filename", -1), scored("/a", "content", 0.5),   scored("/ab", "content", 0.5),
  };
  // The exact filename comes first despite its score of -1, and the three hits at 0.5 fall back to
  // path order, where "/a" precedes "/ab" as its prefix.
  std::ranges::stable_sort(hits, search_hit_is_less);
  EXPECT_EQ(paths(hits),
            (std::vector<std::string>{"/ef exact_filename", "/id exact_identifier", "/nan content", "/inf semantic",
                                      "/a content", "/ab content", "/z content", "/pos0 content", "/neg0 content"}));

  // The semantic order ignores the kind.
  std::vector<SearchHit> semantic = {scored("/b", "semantic", 0.5), scored("/e", "exact_filename", 0.25),
                                     scored("/a", "semantic_audio", 0.5)};
  sort_search_hits(semantic);
  EXPECT_EQ(paths(semantic),
            (std::vector<std::string>{"/a semantic_audio", "/b semantic", "/e exact_filename"}));
}

// An occurrence counts only when no letter, digit, underscore or hyphen touches it, so
// "max_retries." is promoted and "max_retries-x" is not.
TEST(IdentifierPriority, WholeIdentifiersOfContentHitsOnly) {
  const std::pair<const char*, bool> snippets[] = {
      {"call max_retries(3)", true},
      {"set max_retries.", true},
      {"ends with max_retries", true},
      {"max_retries", true},
      {"x=max_retries;", true},
      {"max_retries2 only", false},
      {"max_retries-x only", false},
      {"amax_retries only", false},
      {"_max_retries only", false},
      {"\u00e9max_retries only", false},  // a non-ASCII letter joins too
      {"max_retriesmax_retries max_retries", true},  // a later occurrence counts
      {"MAX_RETRIES", false},  // case-sensitive
  };
  for (const auto& [snippet, promoted] : snippets) {
    // Hits are changed in place, so every snippet gets a fresh list.
    std::vector<SearchHit> hits = {hit("/a", "content", snippet)};
    apply_identifier_priority("max_retries", hits);
    EXPECT_EQ(hits[0].match_kind, promoted ? "exact_identifier" : "content") << snippet;
  }
  // The first hit holds the identifier but is not a content hit, so it keeps its kind. The second
  // holds both queries tried below as whole words.
  std::vector<SearchHit> hits = {hit("/a", "filename", "max_retries"), hit("/b", "content", "max retries maxretries")};
  apply_identifier_priority("max_retries", hits);
  EXPECT_EQ(hits[0].match_kind, "filename");
  // These queries occur in the snippet, yet neither has the shape of an identifier: one has a
  // space, the other is a plain word.
  for (const char* query : {"max retries", "maxretries"}) {
    apply_identifier_priority(query, hits);
    EXPECT_EQ(hits[1].match_kind, "content") << query;
  }
  // A digit is enough to make a short query count as an identifier.
  std::vector<SearchHit> digits = {hit("/d", "content", "see v2 notes")};
  apply_identifier_priority("v2", digits);
  EXPECT_EQ(digits[0].match_kind, "exact_identifier");
}

}  // namespace
}  // namespace trovex
