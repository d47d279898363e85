/*
 * Checks the small cache that sits between a search and the embedding provider. Each test sends
 * queries through embed_query_cached with a fake provider that logs its calls, so a hit shows as a
 * call that did not happen. The cache's entries are also inspected directly, in order from least
 * to most recently used. Besides the key, the eviction order and the refusal of bad input or bad
 * vectors, the tests check which counters a trace span gets and when profiling is asked for.
 */
#include "trovex-service/query_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace trovex {
namespace {

// Answers queries with a vector derived from the text; records every call.
class QueryProvider final : public EmbeddingProvider {
 public:
  std::string identity = "model-a";
  std::vector<std::string> calls;  // "plain:text", "code:text", with "+profile"
  // When set, this replaces the default vector, so a test can return a bad vector or a failure.
  std::function<Result<Embedding>(std::string_view)> answer;
  // Mutable because the provider's counters are taken through a const method.
  mutable int counter_takes = 0;

  std::size_t max_batch_size() const override { return 8; }
  const std::string& embedder_identity() const override { return identity; }
  // A returned vector must have exactly this many components to be accepted.
  std::size_t embedding_dimensions() const override { return 3; }
  Result<std::vector<TextWindow>> plan_windows(std::string_view, std::string_view) override { return fail("no"); }
  Result<std::vector<Embedding>> embed_documents(std::span<const std::string>, std::string_view) override {
    return fail("no");
  }
  Result<Embedding> embed_query(std::string_view text) override { return record("plain:", text, false); }
  Result<Embedding> embed_code_query(std::string_view text) override { return record("code:", text, false); }
  Result<Embedding> embed_code_query_profiled(std::string_view text) override { return record("code:", text, true); }
  Result<Embedding> embed_query_profiled(std::string_view text) override { return record("plain:", text, true); }
  PerformanceCounters take_performance_counters() const override {
    ++counter_takes;
    return {{"worker_inference_us", 42}};
  }
  Result<std::vector<Embedding>> embed_images(std::span<const std::filesystem::path>, std::uint32_t) override {
    return fail("no");
  }
  Result<Embedding> embed_audio(std::span<const float>) override { return fail("no"); }
  std::optional<WorkerInfo> describe_runtime() const override { return std::nullopt; }

 private:
  // The call is logged before the answer is produced, so failed calls are recorded too.
  Result<Embedding> record(std::string_view kind, std::string_view text, bool profiled) {
    calls.push_back(std::string(kind) + std::string(text) + (profiled ? "+profile" : ""));
    if (answer) return answer(text);
    // The constant 1 keeps the vector from being all zeros, which would be refused. "kiwi" gives
    // {4, 1, 0}.
    return Embedding{static_cast<float>(text.size()), 1.0F, 0.0F};
  }
};

class QueryCache : public ::testing::Test {
 protected:
  Result<Embedding> embed(std::string_view query, bool code = false) {
    return embed_query_cached(cache_, provider_, query, code, recorder_, std::nullopt);
  }
  // Lists the entries front to back, so the result shows the eviction order as well as the
  // contents.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& e : cache_.entries) out.push_back((e.code ? "code:" : "") + e.text);
    return out;
  }

  QueryProvider provider_;
  QueryEmbeddingCache cache_;
  TraceRecorder recorder_ = new_trace_recorder(false);
};

TEST_F(QueryCache, TrimmedTextAndCodeFlagAreTheKey) {
  ASSERT_TRUE(embed("  kiwi\n"));
  ASSERT_TRUE(embed("kiwi"));
  // The ideographic space U+3000 is trimmed like ASCII whitespace, so this is the same key and a
  // third request without a second call.
  ASSERT_TRUE(embed("\u3000kiwi "));
  EXPECT_EQ(provider_.calls, (std::vector<std::string>{"plain:kiwi"}));
  // The same text as a code query is embedded differently, so it needs its own entry and a second
  // provider call.
  const auto code = embed("kiwi", true);
  ASSERT_TRUE(code);
  EXPECT_EQ(provider_.calls, (std::vector<std::string>{"plain:kiwi", "code:kiwi"}));
  EXPECT_EQ(texts(), (std::vector<std::string>{"kiwi", "code:kiwi"}));
  EXPECT_EQ(*code, (Embedding{4, 1, 0}));
}

TEST_F(QueryCache, QueryLengthIsCheckedAfterTrimming) {
  const std::string longest(4096, 'q');
  // The raw string is 4100 bytes, but 4096 remain after trimming, which is exactly the limit.
  EXPECT_TRUE(embed("  " + longest + "  "));
  for (const std::string& query : {std::string(4097, 'q'), std::string(" \t "), std::string()}) {
    const auto refused = embed(query);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Query must be nonempty and at most 4096 UTF-8 bytes");
  }
  // Refused queries never reach the provider; the one call belongs to the longest accepted query.
  EXPECT_EQ(provider_.calls.size(), 1);
}

TEST_F(QueryCache, LeastRecentlyUsedEntryIsEvicted) {
  // Fills the cache to its capacity of 32 with q0 to q31.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(embed("q" + std::to_string(i)));
  ASSERT_TRUE(embed("q0"));  // a hit moves q0 to the back
  ASSERT_TRUE(embed("q32"));  // evicts q1, the least recently used
  EXPECT_EQ(cache_.entries.size(), 32);
  EXPECT_EQ(cache_.entries.front().text, "q2");
  EXPECT_EQ(cache_.entries.back().text, "q32");
  // Forgets the filling calls, so the list below shows just what the next two queries cost: q0 is
  // still cached, q1 has to be embedded again.
  provider_.calls.clear();
  ASSERT_TRUE(embed("q0"));
  ASSERT_TRUE(embed("q1"));
  EXPECT_EQ(provider_.calls, (std::vector<std::string>{"plain:q1"}));
}

// Vectors of different models cannot be compared, so a changed identity drops the old entries. The
// same text is embedded again and one entry remains, not two.
TEST_F(QueryCache, AnotherEmbedderEmptiesTheCache) {
  ASSERT_TRUE(embed("kiwi"));
  provider_.identity = "model-b";
  ASSERT_TRUE(embed("kiwi"));
  EXPECT_EQ(provider_.calls.size(), 2);
  EXPECT_EQ(cache_.identity, "model-b");
  EXPECT_EQ(cache_.entries.size(), 1);
}

TEST_F(QueryCache, InvalidVectorOrProviderFailureLeavesTheCache) {
  ASSERT_TRUE(embed("first"));
  ASSERT_TRUE(embed("second"));
  const std::vector<std::string> before = texts();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // In order: all zeros, zeros with a negative zero, too short, too long, empty, a NaN and an
  // infinity. Negative zero must count as zero, or the second vector would pass as nonzero.
  const Embedding invalid[] = {{0, 0, 0}, {0, -0.0F, 0}, {1, 0}, {1, 0, 0, 0}, {}, {1, nan, 0},
                               {std::numeric_limits<float>::infinity(), 0, 0}};
  for (const Embedding& vector : invalid) {
    provider_.answer = [&](std::string_view) -> Result<Embedding> { return vector; };
    const auto refused = embed("third");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Provider returned an invalid query vector");
  }
  // A provider's own error comes through with its message unchanged, unlike the fixed message for
  // an invalid vector.
  provider_.answer = [](std::string_view) -> Result<Embedding> { return fail("worker went away"); };
  const auto failed = embed("third");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "worker went away");
  EXPECT_EQ(texts(), before);
  // A failure moves nothing either: "first" is still the one evicted first.
  EXPECT_EQ(cache_.entries.front().text, "first");
}

TEST_F(QueryCache, SpanCountersAndProfilingFollowTheRecorder) {
  recorder_ = new_trace_recorder(true);
  ASSERT_TRUE(embed("kiwi", true));
  ASSERT_TRUE(embed("kiwi", true));
  // An all-zero vector is refused, so the third query produces a failed span.
  provider_.answer = [](std::string_view) -> Result<Embedding> { return Embedding{0, 0, 0}; };
  ASSERT_FALSE(embed("pear"));
  EXPECT_EQ(provider_.calls, (std::vector<std::string>{"code:kiwi+profile", "plain:pear+profile"}));
  // Finishing moves the recorder away, so a new one has to be assigned before the next query.
  const SearchMetrics metrics = finish_trace_recorder(std::move(recorder_), 0);
  ASSERT_EQ(metrics.trace->size(), 3);
  using Counters = std::map<std::string, std::uint64_t>;
  // On a miss the provider's own counters are merged into the span beside the cache's.
  EXPECT_EQ((*metrics.trace)[0].counters, (Counters{{"code_task", 1}, {"failed", 0}, {"query_cache_hit", 0},
                                                    {"query_cache_miss", 1}, {"worker_inference_us", 42}}));
  // A hit does not reach the provider, so worker_inference_us is absent rather than zero.
  EXPECT_EQ((*metrics.trace)[1].counters,
            (Counters{{"code_task", 1}, {"failed", 0}, {"query_cache_hit", 1}, {"query_cache_miss", 0}}));
  EXPECT_EQ((*metrics.trace)[2].counters.at("failed"), 1);

  // A disabled recorder: no profiling, no counters taken from the provider.
  recorder_ = new_trace_recorder(false);
  // Clears the zero-vector answer set above, which would make the next query fail.
  provider_.answer = nullptr;
  provider_.counter_takes = 0;
  // A text not used before, so it is sure to miss. A hit would skip the provider anyway and prove
  // nothing about profiling.
  ASSERT_TRUE(embed("plum"));
  EXPECT_EQ(provider_.calls.back(), "plain:plum");
  EXPECT_EQ(provider_.counter_takes, 0);
}

}  // namespace
}  // namespace trovex
