// The semantic half of a hybrid search: the files whose chunks in the active
// generation lie nearest to a query vector, one hit per file, read inside
// one read transaction of the semantic store.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "trovex-core/metrics/trace_recorder.h"
#include "trovex-core/search/types.h"
#include "trovex-service/ann.h"
#include "trovex-service/store.h"

namespace trovex {

// Matches nearer than this (in similarity, 1 - cosine distance) are kept.
inline constexpr float kMinSemanticSimilarity = 0.25F;

// The hits of the active generation for `query`, best first, at most
// `limit`: empty when no generation of the store's dimensions is active or
// its fingerprint does not match `expected_fingerprint` (variant ignored).
// `lane` restricts the chunks to one source type. The store's cached graph
// and eligibility cache are kept up to date on the way.
Result<std::vector<SearchHit>> search_semantic_generation(SemanticStore& store, std::span<const float> query,
                                                          std::string_view expected_fingerprint,
                                                          std::uint64_t limit, const SearchFilters& filters,
                                                          const std::optional<std::string>& lane,
                                                          TraceRecorder& recorder,
                                                          std::optional<SpanHandle> parent);

// The same on a recorder of its own that records nothing.
Result<std::vector<SearchHit>> search_semantic_quiet(SemanticStore& store, std::span<const float> query,
                                                     std::string_view expected_fingerprint, std::uint64_t limit,
                                                     const SearchFilters& filters,
                                                     const std::optional<std::string>& lane);

// The similarity of a match at `distance`, computed in 32-bit floats; none
// below kMinSemanticSimilarity, "ANN produced nonfinite distance" when not
// finite.
Result<std::optional<float>> match_similarity(float distance);

// Nearest first by the total order of the distance, ties by key. Stable.
void sort_ann_matches(std::vector<AnnMatch>& matches);

// Whether `path` is still a regular file of `size` bytes modified at
// `mtime_ns`, links followed; inside "semantic.parent_filesystem_validation".
bool validate_parent_file(TraceRecorder& recorder, std::optional<SpanHandle> parent, const std::string& path,
                          std::int64_t size, std::int64_t mtime_ns);

}  // namespace trovex
