// Reciprocal rank fusion of the lexical and the semantic ranking, identifier
// priority for content hits, and the two orders of hit lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "trovex-core/metrics/trace_recorder.h"
#include "trovex-core/search/types.h"

namespace trovex {

// Ranks 0, 1, ... score weight / (rank + kFusionRankOffset).
inline constexpr double kFusionRankOffset = 61.0;
inline constexpr double kFilenameFusionWeight = 1.15;

// Candidates each ranking is asked for: min(max(4 × limit, 20), 1000),
// without overflow.
std::uint64_t candidate_pool_size(std::uint64_t limit);

// A key whose signed order is the IEEE 754 total order of the value: -0.0
// below +0.0, a positive NaN above every number.
std::int64_t total_order_key(double value);
std::int32_t total_order_key(float value);

// Content hits whose snippet holds the trimmed query as a whole identifier
// become "exact_identifier"; only for one word holding "_" or a digit.
void apply_identifier_priority(std::string_view trimmed_query, std::vector<SearchHit>& hits);

// The fused order: "exact_filename", then "exact_identifier", then the rest;
// within a class by score descending (total order), then by path bytes.
bool search_hit_is_less(const SearchHit& a, const SearchHit& b);

// The semantic order: score descending (total order), then path bytes. Stable.
void sort_search_hits(std::vector<SearchHit>& hits);

// At most `max_hits` hits, one per path, in the fused order.
std::vector<SearchHit> fuse_ranked_hits(std::vector<SearchHit> lexical, std::vector<SearchHit> semantic,
                                        std::uint64_t max_hits);

// Fusion inside the span `name` with the counters lexical_files and
// semantic_files; the list holds at most min(limit, 1000) hits.
std::vector<SearchHit> fuse_ranked_hits_traced(TraceRecorder& recorder, std::string_view name,
                                               std::optional<SpanHandle> parent, std::vector<SearchHit> lexical,
                                               std::vector<SearchHit> semantic, std::uint64_t limit);

}  // namespace trovex
