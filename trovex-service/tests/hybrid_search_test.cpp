/*
 * Tests the whole hybrid search over a real index and store, with a provider that gives every
 * query the same vector. Each test adds chunks at chosen similarities to that vector, builds the
 * graph and then asks for the service, which takes over the index and store. A search runs the
 * lexical part first, embeds the query, picks the audio or general lane and fuses the lists. The
 * tests read this path back from the hit kinds, the recorded provider calls and the trace spans.
 */
#include "trovex-service/hybrid_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "trovex-service/search_entry.h"
#include "trovex-service/tests/semantic_fixture.h"

namespace trovex::testing {
namespace {

// Embeds every query as kQuery unless told otherwise; records each call.
class QueryProvider final : public EmbeddingProvider {
 public:
  // Points at a list owned by the fixture, which must outlive the provider; when null, nothing is
  // recorded.
  std::vector<std::string>* calls = nullptr;
  // While set, every query embedding returns a copy of this error, after the call has been
  // recorded.
  std::optional<Error> failure;

  std::size_t max_batch_size() const override { return 8; }
  const std::string& embedder_identity() const override { return identity_; }
  std::size_t embedding_dimensions() const override { return kTestDimensions; }
  // A search needs only query embeddings, so planning and the document, image and audio calls fail
  // outright and would show if a search came to rely on them.
  Result<std::vector<TextWindow>> plan_windows(std::string_view, std::string_view) override { return fail("no"); }
  Result<std::vector<Embedding>> embed_documents(std::span<const std::string>, std::string_view) override {
    return fail("no");
  }
  Result<Embedding> embed_query(std::string_view text) override { return answer("plain:", text); }
  Result<Embedding> embed_code_query(std::string_view text) override { return answer("code:", text); }
  // The profiled forms record the same prefix as the unprofiled ones, so the tests tell code from
  // plain queries without depending on which form the search uses.
  Result<Embedding> embed_code_query_profiled(std::string_view text) override { return answer("code:", text); }
  Result<Embedding> embed_query_profiled(std::string_view text) override { return answer("plain:", text); }
  PerformanceCounters take_performance_counters() const override { return {}; }
  Result<std::vector<Embedding>> embed_images(std::span<const std::filesystem::path>, std::uint32_t) override {
    return fail("no");
  }
  Result<Embedding> embed_audio(std::span<const float>) override { return fail("no"); }
  std::optional<WorkerInfo> describe_runtime() const override {
    WorkerInfo info;
    info.model = "fake";
    return info;
  }

 private:
  // Since the vector ignores the text, the semantic order depends only on the similarity given to
  // each chunk.
  Result<Embedding> answer(std::string_view kind, std::string_view text) {
    if (calls) calls->push_back(std::string(kind) + std::string(text));
    if (failure) return std::unexpected(*failure);
    return kQuery;
  }
  std::string identity_ = "fake-model";
};

// The recorded calls are declared before the service, so they are destroyed after it and the
// provider's pointer to them stays valid.
class HybridSearch : public SemanticFixture {
 protected:
  // Built on first use and kept for later calls. The index and store are moved out of the fixture
  // here, so chunks and the graph must be in place before the first search.
  HybridSearchService& service() {
    if (!service_) {
      auto provider = std::make_unique<QueryProvider>();
      provider->calls = &calls_;
      // Taken before ownership moves to the service, so a test can still reach the provider. It is
      // null until service() has run.
      provider_ = provider.get();
      service_.emplace();
      service_->index = std::move(*index_);
      service_->store = std::move(*store_);
      service_->fingerprint = std::string(kTestFingerprint);
      service_->provider = std::move(provider);
    }
    return *service_;
  }

  // Always traces. The metrics are replaced only on success, so after a failed search they still
  // describe the one before it.
  Result<std::vector<SearchHit>> search(std::string_view query, std::uint64_t limit = 10,
                                        const SearchFilters& filters = {}) {
    auto searched = hybrid_search_with_metrics(service(), query, limit, filters, true);
    if (!searched) return std::unexpected(std::move(searched).error());
    metrics_ = std::move(searched->second);
    return std::move(searched->first);
  }

  std::vector<std::string> kinds(const std::vector<SearchHit>& hits) const {
    std::vector<std::string> out;
    for (const auto& hit : hits) out.push_back(relative(hit.path) + " " + hit.match_kind);
    return out;
  }
  // Finds the first span of that name in the last successful search. The pointer leads into the
  // stored metrics, so the next successful search invalidates it.
  const TraceSpan* span(std::string_view name) const {
    const auto it = std::ranges::find(*metrics_.trace, std::string(name), &TraceSpan::name);
    return it == metrics_.trace->end() ? nullptr : &*it;
  }

  std::vector<std::string> calls_;
  QueryProvider* provider_ = nullptr;
  std::optional<HybridSearchService> service_;
  SearchMetrics metrics_;
};

// kiwi.txt matches by name and is third by similarity, notes.txt matches by content and is first,
// and poem.txt is found by similarity alone. far.txt, at 0.1, is too far away to count, which is
// why semantic_files is 3 and not 4.
TEST_F(HybridSearch, LexicalAndSemanticRankingsAreFused) {
  add_text_chunk("kiwi.txt", at_similarity(0.3), "fruit list");
  add_text_chunk("notes.txt", at_similarity(0.9), "we bought kiwi today");
  add_text_chunk("poem.txt", at_similarity(0.8), "green and furry");
  add_text_chunk("far.txt", at_similarity(0.1), "nothing near");
  build_graph();
  const auto hits = search("kiwi");
  ASSERT_TRUE(hits) << hits.error().to_string();
  EXPECT_EQ(kinds(*hits), (std::vector<std::string>{"kiwi.txt filename", "notes.txt hybrid", "poem.txt semantic"}));
  EXPECT_EQ((*hits)[1].snippet, "we bought kiwi today") << "the lexical snippet stays";
  EXPECT_EQ(calls_, (std::vector<std::string>{"plain:kiwi"}));

  EXPECT_EQ(metrics_.result_count, 3);
  EXPECT_EQ(metrics_.trace->front().name, "hybrid.search");
  for (const char* name : {"lexical.search", "hybrid.identifier_priority", "semantic.query_embedding",
                           "semantic.routing", "hybrid.rank_fusion"}) {
    const TraceSpan* s = span(name);
    ASSERT_NE(s, nullptr) << name;
    // A parent of 0 is the index of the first span, "hybrid.search", so each of these steps sits
    // directly under the root.
    EXPECT_EQ(s->parent, 0) << name;
  }
  EXPECT_EQ(span("hybrid.rank_fusion")->counters.at("semantic_files"), 3);
  EXPECT_EQ(span("semantic.routing")->counters.at("general_lane"), 1);
  EXPECT_FALSE(span("semantic.routing")->counters.contains("audio_preference"));
}

// A limit of 0 and a blank query both give an empty success, but the filters are still checked: a
// minimum of 10 over a maximum of 1 is an error even when there is nothing to look for.
TEST_F(HybridSearch, LexicalSearchRunsFirstEvenForNothingToFind) {
  add_text_chunk("a.txt", at_similarity(0.9), "alpha");
  build_graph();
  for (const auto& [query, limit] : {std::pair{"alpha", 0}, std::pair{" \t", 10}}) {
    auto hits = search(query, static_cast<std::uint64_t>(limit));
    ASSERT_TRUE(hits);
    EXPECT_TRUE(hits->empty());
    EXPECT_NE(span("lexical.search"), nullptr);
    SearchFilters bad;
    bad.min_size = 10;
    bad.max_size = 1;
    EXPECT_EQ(search(query, static_cast<std::uint64_t>(limit), bad).error().message(),
              "minimum size exceeds maximum size");
  }
  EXPECT_TRUE(calls_.empty()) << "nothing embedded";
}

// near.txt is by far the closest at 0.99, yet the whole identifier in config.py wins through its
// kind class. In other.py the name continues as max_retries_total, so it is no whole occurrence.
TEST_F(HybridSearch, IdentifierOccurrencesComeFirst) {
  add_text_chunk("config.py", at_similarity(0.3), "max_retries = 5");
  add_text_chunk("other.py", at_similarity(0.3), "retry max_retries_total");
  add_text_chunk("near.txt", at_similarity(0.99), "how often to try again");
  build_graph();
  const auto hits = search("max_retries");
  ASSERT_TRUE(hits);
  ASSERT_FALSE(hits->empty());
  const std::vector<std::string> found = kinds(*hits);
  EXPECT_EQ(found.front(), "config.py exact_identifier");
  EXPECT_NE(std::ranges::find(found, "near.txt semantic"), found.end());
}

// The word "podcast" makes the search try audio chunks first. When that lane finds something the
// general one is skipped, so notes.txt is missing although its 0.9 beats the 0.6 of talk.mp3.
TEST_F(HybridSearch, AudioLaneFirstThenTheGeneralOne) {
  add_text_chunk("notes.txt", at_similarity(0.9), "minutes");
  add_media_chunk("talk.mp3", at_similarity(0.6), "audio");
  build_graph();
  auto hits = search("the podcast");
  ASSERT_TRUE(hits);
  EXPECT_EQ(kinds(*hits), (std::vector<std::string>{"talk.mp3 semantic_audio"}));
  EXPECT_EQ(span("semantic.routing")->counters,
            (std::map<std::string, std::uint64_t>{{"audio_preference", 1}}));

  // A code-only filter rules the audio lane out, and the same words are then embedded as a code
  // query.
  SearchFilters code;
  code.code_only = true;
  hits = search("the podcast", 10, code);
  ASSERT_TRUE(hits);
  EXPECT_EQ(span("semantic.routing")->counters, (std::map<std::string, std::uint64_t>{{"general_lane", 1}}));
  EXPECT_EQ(calls_.back(), "code:the podcast");

  // Without audio chunks the audio pass finds nothing and the general one
  // runs. (A folder filter, so the eligible chunks are read anew.)
  SearchFilters folder;
  // The root folder still covers both files, so the filter changes what is cached but not what can
  // match.
  folder.folder = tree_.root();
  ASSERT_TRUE(service().store.connection.execute("DELETE FROM semantic_chunks WHERE source_type='audio'"));
  hits = search("the podcast", 10, folder);
  ASSERT_TRUE(hits);
  EXPECT_EQ(kinds(*hits), (std::vector<std::string>{"notes.txt semantic"}));
  EXPECT_EQ(span("semantic.routing")->counters,
            (std::map<std::string, std::uint64_t>{{"audio_preference", 1}, {"general_lane", 1}}));
  // One retrieval span for each lane: the empty audio pass, then the general one.
  EXPECT_EQ(std::ranges::count(*metrics_.trace, std::string("semantic.retrieval"), &TraceSpan::name), 2);
}

// A semantic side that cannot be used does not fail the search; the lexical hits are returned as a
// success.
TEST_F(HybridSearch, IncompatibleOrMissingGenerationLeavesTheLexicalHits) {
  add_text_chunk("kiwi.txt", at_similarity(0.9), "fruit");
  build_graph();
  service().fingerprint = "another-model:policy";
  EXPECT_EQ(kinds(*search("kiwi")), (std::vector<std::string>{"kiwi.txt filename"}));
  // The matching fingerprint is put back first, so the second search meets only the missing active
  // generation.
  service().fingerprint = std::string(kTestFingerprint);
  ASSERT_TRUE(service().store.connection.execute("UPDATE semantic_meta SET active_generation=NULL"));
  EXPECT_EQ(kinds(*search("kiwi")), (std::vector<std::string>{"kiwi.txt filename"}));
}

// Unlike an unusable generation, a failed query embedding ends the search with the provider's own
// message, and the lexical hits are not returned.
TEST_F(HybridSearch, EmbeddingFailureEndsTheSearch) {
  add_text_chunk("kiwi.txt", at_similarity(0.9), "fruit");
  build_graph();
  // Called for its effect: it creates the provider that the next line changes.
  service();
  provider_->failure = Error("Gemma worker session failed; reopen it explicitly");
  // The test keeps its own recorder because the fixture's search() drops the metrics of a failed
  // search, and the spans recorded up to the failure are needed below.
  TraceRecorder recorder = new_trace_recorder(true);
  const auto failed = hybrid_search(service(), "kiwi", 10, {}, recorder, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Gemma worker session failed; reopen it explicitly");
  const SearchMetrics metrics = finish_trace_recorder(std::move(recorder), 0);
  EXPECT_FALSE(std::ranges::any_of(*metrics.trace, [](const TraceSpan& s) { return s.name == "hybrid.rank_fusion"; }));
}

// Warm-up embeds one fixed sentence and fills the graph and eligibility caches, but leaves the
// query cache empty, so its sentence takes no entry there.
TEST_F(HybridSearch, WarmUpLoadsTheGraphAndTheEligibleChunks) {
  add_text_chunk("kiwi.txt", at_similarity(0.9), "fruit");
  build_graph();
  ASSERT_TRUE(warm_up_search(service()));
  EXPECT_EQ(calls_, (std::vector<std::string>{"plain:warm up local file search"}));
  EXPECT_TRUE(service().store.cached_graph);
  EXPECT_TRUE(service().store.eligibility_cache);
  EXPECT_TRUE(service().query_cache.entries.empty());
  EXPECT_EQ(describe_embedding_runtime(service())->model, "fake");

  // The first real search must then find both already loaded.
  ASSERT_TRUE(search("kiwi"));
  EXPECT_EQ(span("semantic.ann_load")->counters.at("cache_hit"), 1);
  EXPECT_EQ(span("semantic.eligibility")->counters.at("cache_hit"), 1);
}

// Without tracing the result count is still filled in, but the trace is absent rather than empty,
// so code reading the spans must check for it first.
TEST_F(HybridSearch, UntracedMetricsCarryTotalAndCount) {
  add_text_chunk("kiwi.txt", at_similarity(0.9), "fruit");
  build_graph();
  const auto searched = hybrid_search_with_metrics(service(), "kiwi", 10, {}, false);
  ASSERT_TRUE(searched);
  EXPECT_EQ(searched->second.result_count, 1);
  EXPECT_FALSE(searched->second.trace);
}

// Passing a reference runs the request on the service already open, so the trace starts at
// "hybrid.search" with no opening step before it.
TEST_F(HybridSearch, OneSearchEntryOnAServiceKeptOpen) {
  add_text_chunk("kiwi.txt", at_similarity(0.9), "fruit");
  build_graph();
  SearchRequest request{"kiwi", 10, {}, true};
  auto outcome = run_hybrid_search_request(std::ref(service()), request);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->mode, SearchMode::kHybrid);
  EXPECT_EQ(kinds(outcome->hits), (std::vector<std::string>{"kiwi.txt filename"}));
  EXPECT_EQ(outcome->metrics.result_count, 1);
  EXPECT_EQ(outcome->metrics.trace->front().name, "hybrid.search") << "nothing opened here";

  // Contradictory filters make the search itself fail, and the error names that step, so a caller
  // can tell it from a failure to open the service.
  request.filters.min_size = 2;
  request.filters.max_size = 1;
  auto failed = run_hybrid_search_request(std::ref(service()), request);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().step, SearchStep::kSearch);
}

}  // namespace
}  // namespace trovex::testing
