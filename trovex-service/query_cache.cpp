/*
 * Answers a query from a small list of recent vectors, or asks the provider and remembers the
 * result. The list runs from least to most recently used: a hit moves its entry to the back, and a
 * full list loses its front. Entries are valid for one embedder, so its identity is compared
 * before the lookup.
 */
#include "trovex-service/query_cache.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/text.h"
#include "trovex-core/search/lexical_search.h"

namespace trovex {

namespace {

// The emptiness test matters when the provider reports zero dimensions, where the lengths would
// agree.
bool valid_query_vector(const Embedding& vector, std::size_t dimensions) {
  if (vector.empty() || vector.size() != dimensions) return false;
  if (!std::ranges::all_of(vector, [](float value) { return std::isfinite(value); })) return false;
  // A zero vector has no direction, so it cannot be ranked by angle.
  return std::ranges::any_of(vector, [](float value) { return value != 0.0F; });
}

}  // namespace

Result<Embedding> embed_query_cached(QueryEmbeddingCache& cache, EmbeddingProvider& provider,
                                     std::string_view query, bool code, TraceRecorder& recorder,
                                     std::optional<SpanHandle> parent) {
  const std::string_view trimmed = trim_white_space(query);
  if (trimmed.empty() || trimmed.size() > kMaxQueryBytes)
    return fail("Query must be nonempty and at most 4096 UTF-8 bytes");

  const auto span = open_trace_span(recorder, "semantic.query_embedding", parent);
  set_span_counter(recorder, span, "code_task", code ? 1 : 0);

  // Vectors of different embedders are not comparable, so a new identity empties the list before
  // it is searched.
  if (provider.embedder_identity() != cache.identity) {
    cache.entries.clear();
    cache.identity = provider.embedder_identity();
  }

  const auto hit = std::ranges::find_if(
      cache.entries, [&](const QueryEmbeddingCache::Entry& e) { return e.code == code && e.text == trimmed; });
  if (hit != cache.entries.end()) {
    // Moved out first, because erasing invalidates the iterator. A hit on A turns A, B, C into B,
    // C, A.
    QueryEmbeddingCache::Entry entry = std::move(*hit);
    cache.entries.erase(hit);
    cache.entries.push_back(std::move(entry));
    close_trace_span(recorder, span, {{"query_cache_hit", 1}, {"query_cache_miss", 0}, {"failed", 0}});
    return cache.entries.back().vector;
  }

  const bool profile = recorder.enabled();
  Result<Embedding> vector = code ? provider.embed_code_query_with_profile(trimmed, profile)
                                  : provider.embed_query_with_profile(trimmed, profile);
  // A provider error skips the check and keeps its own message.
  if (vector && !valid_query_vector(*vector, provider.embedding_dimensions()))
    vector = fail("Provider returned an invalid query vector");

  SpanCounters counters{{"query_cache_hit", 0}, {"query_cache_miss", 1}, {"failed", vector ? 0 : 1}};
  if (recorder.enabled()) counters.merge(provider.take_performance_counters());
  // Closed before the error return, so a failed request is traced too, with failed set to 1.
  close_trace_span(recorder, span, std::move(counters));
  if (!vector) return vector;

  // Reached only with a valid vector, so a failure costs no entry. At 32 entries the oldest goes
  // first, and the size stays at 32.
  if (cache.entries.size() >= QueryEmbeddingCache::kCapacity) cache.entries.pop_front();
  cache.entries.push_back({std::string(trimmed), code, *vector});
  return vector;
}

}  // namespace trovex
