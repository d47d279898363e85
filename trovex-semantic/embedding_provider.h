// The embedding runtime as the rest of the system sees it. Its one
// implementation is the local embedding worker session (gemma.h); tests of
// other subsystems may implement it with fixed vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "trovex-core/protocol/semantic_records.h"

namespace trovex {

// Every vector an embedding operation returns holds this many finite floats
// with an L2 norm within 0.0001 of 1.
inline constexpr std::size_t kEmbeddingDimensions = 768;
// Texts per `embed_documents` call, and images per `embed_images` call.
inline constexpr std::size_t kMaxDocumentBatch = 8;

using Embedding = std::vector<float>;

// One embedding window of a passage: `text` is exactly the passage's bytes
// [start_byte, end_byte).
struct TextWindow {
  std::string text;
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
  bool operator==(const TextWindow&) const = default;
};

// Timings of profiled queries, by counter name ("request_write_us",
// "worker_inference_us", ...); empty while profiling is off.
using PerformanceCounters = std::map<std::string, std::uint64_t>;

// Used by one thread at a time; the holder serialises access. Dropping the
// provider ends the worker process and joins the client's threads. Every
// operation that reaches the worker blocks until it answers or a deadline
// passes; once a round trip has failed, each of them fails with
// "Gemma worker session failed; reopen it explicitly" after its own
// argument checks.
class EmbeddingProvider {
 public:
  virtual ~EmbeddingProvider() = default;
  EmbeddingProvider() = default;
  EmbeddingProvider(const EmbeddingProvider&) = delete;
  EmbeddingProvider& operator=(const EmbeddingProvider&) = delete;

  // Constants; they never touch the worker.
  virtual std::size_t max_batch_size() const = 0;            // 8
  virtual const std::string& embedder_identity() const = 0;  // the pinned model's identity text
  virtual std::size_t embedding_dimensions() const = 0;      // 768

  // Indexing role only. Windows in the worker's order, each checked to be an
  // exact slice of `passage`, the last one ending at the passage's end.
  virtual Result<std::vector<TextWindow>> plan_windows(std::string_view passage, std::string_view title) = 0;
  // Indexing role only. 1 to 8 window texts; one vector per text, in order.
  virtual Result<std::vector<Embedding>> embed_documents(std::span<const std::string> texts,
                                                         std::string_view title) = 0;

  // A query of at most 4,096 bytes, more than white space. The plain forms
  // switch profiling off; the profiled forms switch it on with fresh counters.
  virtual Result<Embedding> embed_query(std::string_view text) = 0;
  virtual Result<Embedding> embed_code_query(std::string_view text) = 0;
  virtual Result<Embedding> embed_code_query_profiled(std::string_view text) = 0;
  virtual Result<Embedding> embed_query_profiled(std::string_view text) = 0;
  Result<Embedding> embed_query_with_profile(std::string_view text, bool profile) {
    return profile ? embed_query_profiled(text) : embed_query(text);
  }
  Result<Embedding> embed_code_query_with_profile(std::string_view text, bool profile) {
    return profile ? embed_code_query_profiled(text) : embed_code_query(text);
  }
  // A copy of the counters of the last profiled query; empty while
  // profiling is off.
  virtual PerformanceCounters take_performance_counters() const = 0;

  // Indexing role only. 1 to 8 image files at a token budget of 70 to 1120;
  // one vector per path, in order.
  virtual Result<std::vector<Embedding>> embed_images(std::span<const std::filesystem::path> paths,
                                                      std::uint32_t token_budget) = 0;
  // Indexing role only. 1 to 480,000 mono 16 kHz samples in [-1, 1].
  virtual Result<Embedding> embed_audio(std::span<const float> samples) = 0;

  // The worker's self-description, with the device it last reported and
  // `ready` false once the session failed; absent when there is no worker.
  virtual std::optional<WorkerInfo> describe_runtime() const = 0;
};

}  // namespace trovex
