// Lexical search: six retrieval lanes over the index (exact file name, file
// name, path, content, name terms, media tags), run in that order until the
// limit is reached, each excluding earlier hits, then the best passage of
// every hit file.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "trovex-core/database/index_handle.h"
#include "trovex-core/metrics/trace_recorder.h"
#include "trovex-core/search/types.h"

namespace trovex {

inline constexpr std::size_t kMaxQueryBytes = 4096;
inline constexpr std::uint64_t kMaxSearchHits = 1000;

// Hits in lane order under `parent`, which the caller owns. An empty list for
// limit 0 or a blank query, once the filters have been validated.
Result<std::vector<SearchHit>> lexical_search(IndexHandle& index, std::string_view query,
                                              std::uint64_t limit, const SearchFilters& filters,
                                              TraceRecorder& recorder,
                                              std::optional<SpanHandle> parent);

// lexical_search inside the span "lexical.search", closed also after an error.
Result<std::vector<SearchHit>> lexical_search_traced(IndexHandle& index, std::string_view query,
                                                     std::uint64_t limit,
                                                     const SearchFilters& filters,
                                                     TraceRecorder& recorder,
                                                     std::optional<SpanHandle> parent);

// A search on its own recorder (enabled when `trace` is set), finished with
// the number of hits. On failure the recorder is dropped.
Result<std::pair<std::vector<SearchHit>, SearchMetrics>> lexical_search_with_metrics(
    IndexHandle& index, std::string_view query, std::uint64_t limit, const SearchFilters& filters,
    bool trace);

// A search on a disabled recorder.
Result<std::vector<SearchHit>> lexical_search_quiet(IndexHandle& index, std::string_view query,
                                                    std::uint64_t limit,
                                                    const SearchFilters& filters);

// A quiet search without filters.
Result<std::vector<SearchHit>> lexical_search_unfiltered(IndexHandle& index,
                                                         std::string_view query,
                                                         std::uint64_t limit);

// The FTS5 query of the trimmed query: every White_Space-separated word as
// one phrase (inner double quotes doubled), joined by " AND ".
std::string fts_query_text(std::string_view trimmed_query);

}  // namespace trovex
