// One search from request to hits and metrics, the same for every caller:
// the command line opens the index for the one search, the MCP server runs
// it on the index it keeps open. Callers add their own context to a failure;
// `SearchFailure::step` tells them which step failed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "trovex-core/database/index_handle.h"
#include "trovex-core/metrics/types.h"
#include "trovex-core/search/types.h"

namespace trovex {

enum class SearchMode { kLexicalOnly, kHybrid };

// "lexical_only" or "hybrid".
std::string_view search_mode_text(SearchMode mode);

// The index a search runs on: a path opened for this search alone (inside
// the span "cli.index_open", released before the metrics are finished), or an
// index the caller keeps open.
using SearchTarget = std::variant<std::filesystem::path, std::reference_wrapper<IndexHandle>>;

struct SearchRequest {
  std::string query;
  std::uint64_t limit = 10;
  SearchFilters filters;
  bool trace = false;  // record the span tree into the metrics
};

struct SearchOutcome {
  std::vector<SearchHit> hits;
  SearchMetrics metrics;
  SearchMode mode = SearchMode::kLexicalOnly;
};

enum class SearchStep { kOpen, kSearch };

struct SearchFailure {
  SearchStep step = SearchStep::kSearch;
  Error error;
};

// The clock of the metrics starts on entry, so their total covers opening
// and releasing an index opened here. The error of the failed step comes back
// unchanged.
std::expected<SearchOutcome, SearchFailure> run_search_request(SearchTarget target,
                                                               const SearchRequest& request);

}  // namespace trovex
