// The vectors of the most recently used query texts, so that a repeated
// query sends no request to the embedding worker.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "trovex-core/metrics/trace_recorder.h"
#include "trovex-semantic/embedding_provider.h"

namespace trovex {

struct QueryEmbeddingCache {
  static constexpr std::size_t kCapacity = 32;

  struct Entry {
    std::string text;  // trimmed
    bool code = false;  // made by the code-query operation
    Embedding vector;
  };
  // Least recently used first; no (text, code) pair twice.
  std::deque<Entry> entries;
  // The embedder the entries belong to.
  std::string identity;
};

// The vector of the trimmed `query`, from the cache or from the provider
// inside the span "semantic.query_embedding". A query blank or longer than
// the query limit once trimmed fails before anything is touched; a failure
// of the provider, or a vector of the wrong length, with a non-finite element
// or all zeros ("Provider returned an invalid query vector"), leaves the
// entries as they were.
Result<Embedding> embed_query_cached(QueryEmbeddingCache& cache, EmbeddingProvider& provider,
                                     std::string_view query, bool code, TraceRecorder& recorder,
                                     std::optional<SpanHandle> parent);

}  // namespace trovex
