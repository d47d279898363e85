/*
 * Checks which query operation a profile flag leads to, and the default runtime options. A
 * recording provider stands in for a real one: its four query methods note their names in a shared
 * list, and the test compares that list after calling the flag-taking wrappers. No worker process
 * or model file is needed.
 */
#include "trovex-semantic/embedding_provider.h"

#include <gtest/gtest.h>

#include "trovex-semantic/runtime_options.h"

namespace trovex {
namespace {

// Records which query operation ran.
class RecordingProvider final : public EmbeddingProvider {
 public:
  std::size_t max_batch_size() const override { return kMaxDocumentBatch; }
  const std::string& embedder_identity() const override { return identity_; }
  std::size_t embedding_dimensions() const override { return kEmbeddingDimensions; }
  // Operations outside these tests fail, so a wrapper that reached one by mistake would return an
  // error instead of passing.
  Result<std::vector<TextWindow>> plan_windows(std::string_view, std::string_view) override { return fail("no"); }
  Result<std::vector<Embedding>> embed_documents(std::span<const std::string>, std::string_view) override {
    return fail("no");
  }
  Result<Embedding> embed_query(std::string_view) override { return record("query"); }
  Result<Embedding> embed_code_query(std::string_view) override { return record("code_query"); }
  Result<Embedding> embed_code_query_profiled(std::string_view) override { return record("code_query_profiled"); }
  Result<Embedding> embed_query_profiled(std::string_view) override { return record("query_profiled"); }
  PerformanceCounters take_performance_counters() const override { return {}; }
  Result<std::vector<Embedding>> embed_images(std::span<const std::filesystem::path>, std::uint32_t) override {
    return fail("no");
  }
  Result<Embedding> embed_audio(std::span<const float>) override { return fail("no"); }
  std::optional<WorkerInfo> describe_runtime() const override { return std::nullopt; }

  // Names in call order, shared by all four query methods.
  std::vector<std::string> calls;

 private:
  Result<Embedding> record(std::string name) {
    calls.push_back(std::move(name));
    // A zero vector of the full length is enough, since the test looks only at success and at the
    // recorded name.
    return Embedding(kEmbeddingDimensions, 0.0f);
  }
  std::string identity_ = "test";
};

// The four calls share one provider, so the comparison covers the choice of method, the order, and
// that no call ran two operations.
TEST(EmbeddingProvider, ProfileFlagPicksTheProfiledForm) {
  RecordingProvider provider;
  ASSERT_TRUE(provider.embed_query_with_profile("q", false));
  ASSERT_TRUE(provider.embed_query_with_profile("q", true));
  ASSERT_TRUE(provider.embed_code_query_with_profile("q", false));
  ASSERT_TRUE(provider.embed_code_query_with_profile("q", true));
  EXPECT_EQ(provider.calls,
            (std::vector<std::string>{"query", "query_profiled", "code_query", "code_query_profiled"}));
}

TEST(EmbeddingRuntimeOptions, DefaultsAreTheBuiltInPinsAndTimes) {
  const EmbeddingRuntimeOptions options;
  EXPECT_EQ(options.pins, builtin_model_pins());
  // The times are written out as numbers rather than taken from the constants, so changing a
  // constant fails here.
  EXPECT_EQ(options.handshake_timeout, std::chrono::seconds(120));
  EXPECT_EQ(options.request_timeout, std::chrono::seconds(180));
}

}  // namespace
}  // namespace trovex
