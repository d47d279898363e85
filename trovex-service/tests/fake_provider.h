// An in-process embedding provider for the service tests: windows cut at a
// fixed width (or one per call), unit vectors of the store's test
// dimensions, and a record of every call.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "trovex-semantic/embedding_provider.h"

namespace trovex::testing {

class FakeProvider final : public EmbeddingProvider {
 public:
  explicit FakeProvider(std::size_t dimensions) : dimensions_(dimensions) {}

  // 0: one window per call, the whole text.
  std::size_t window_bytes = 0;
  std::size_t batch_size = kMaxDocumentBatch;
  // Applied to each planned list before it is returned.
  std::function<void(std::vector<TextWindow>&)> edit_windows;
  std::vector<std::size_t> batches;  // texts per embed_documents call
  std::vector<std::string> planned;  // every text given to plan_windows
  std::size_t image_calls = 0;
  std::size_t audio_calls = 0;
  // The 1-based image call that fails, 0 for none.
  std::size_t fail_image_call = 0;
  bool* dropped = nullptr;

  ~FakeProvider() override {
    if (dropped != nullptr) *dropped = true;
  }

  std::size_t max_batch_size() const override { return batch_size; }
  const std::string& embedder_identity() const override { return identity_; }
  std::size_t embedding_dimensions() const override { return dimensions_; }

  Result<std::vector<TextWindow>> plan_windows(std::string_view passage, std::string_view) override {
    planned.emplace_back(passage);
    std::vector<TextWindow> windows;
    const std::size_t width = window_bytes == 0 ? passage.size() : window_bytes;
    for (std::size_t start = 0; start < passage.size(); start += width) {
      const std::size_t end = std::min(start + width, passage.size());
      windows.push_back({std::string(passage.substr(start, end - start)), start, end});
    }
    if (edit_windows) edit_windows(windows);
    return windows;
  }

  Embedding unit(std::size_t axis) const {
    Embedding vector(dimensions_, 0.0F);
    vector[axis % dimensions_] = 1.0F;
    return vector;
  }

  Result<std::vector<Embedding>> embed_documents(std::span<const std::string> texts, std::string_view) override {
    batches.push_back(texts.size());
    std::vector<Embedding> vectors;
    for (const std::string& text : texts) {
      Embedding vector(dimensions_, 0.0F);
      vector[std::hash<std::string>{}(text) % dimensions_] = 1.0F;
      vectors.push_back(std::move(vector));
    }
    return vectors;
  }

  Result<Embedding> embed_query(std::string_view) override { return fail("not used"); }
  Result<Embedding> embed_code_query(std::string_view) override { return fail("not used"); }
  Result<Embedding> embed_code_query_profiled(std::string_view) override { return fail("not used"); }
  Result<Embedding> embed_query_profiled(std::string_view) override { return fail("not used"); }
  PerformanceCounters take_performance_counters() const override { return {}; }
  Result<std::vector<Embedding>> embed_images(std::span<const std::filesystem::path> paths, std::uint32_t) override {
    if (++image_calls == fail_image_call) return fail("worker refused the image");
    return std::vector<Embedding>(paths.size(), unit(image_calls));
  }
  Result<Embedding> embed_audio(std::span<const float>) override { return unit(++audio_calls); }
  std::optional<WorkerInfo> describe_runtime() const override { return std::nullopt; }

 private:
  std::size_t dimensions_;
  std::string identity_ = "fake-model:rev";
};

}  // namespace trovex::testing
