// A hybrid search: the lexical ranking and the semantic ranking of the
// active generation, fused by reciprocal rank into one list.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "trovex-core/metrics/trace_recorder.h"
#include "trovex-core/search/types.h"
#include "trovex-service/lib.h"

namespace trovex {

// Inside the span "hybrid.search" under `parent`, closed also on failure.
// The lexical search runs first in every case, so its filter errors surface
// even for limit 0 or a blank query, which then return nothing.
Result<std::vector<SearchHit>> hybrid_search(HybridSearchService& service, std::string_view query,
                                             std::uint64_t limit, const SearchFilters& filters,
                                             TraceRecorder& recorder, std::optional<SpanHandle> parent);

// A search on its own recorder (enabled when `trace` is set), finished with
// the number of hits. On failure the recorder is dropped.
Result<std::pair<std::vector<SearchHit>, SearchMetrics>> hybrid_search_with_metrics(
    HybridSearchService& service, std::string_view query, std::uint64_t limit, const SearchFilters& filters,
    bool trace);

// The semantic ranking inside "semantic.routing": the audio lane first when
// the query asks for something heard (never for code-only searches), the
// general lane when that finds nothing or was not asked for.
Result<std::vector<SearchHit>> retrieve_semantic_hits(TraceRecorder& recorder, std::string_view name,
                                                      std::optional<SpanHandle> parent, std::string_view query,
                                                      const SearchFilters& filters, HybridSearchService& service,
                                                      std::string_view fingerprint, std::span<const float> vector,
                                                      std::uint64_t wanted);

// Loads what the first real query needs (name statistics, the embedding
// worker, the active generation's graph and eligible chunks).
Status warm_up_search(HybridSearchService& service);

// The embedding runtime's self-description, unchanged.
std::optional<WorkerInfo> describe_embedding_runtime(const HybridSearchService& service);

}  // namespace trovex
