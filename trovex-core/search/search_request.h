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
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "trovex-core/database/index_handle.h"
#include "trovex-core/metrics/trace_recorder.h"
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

// The steps of every search, whatever its mode: the clock starts on entry;
// a handle opened from `how_to_open` (by `open`, inside the span
// `open_span`) is released before the metrics are finished; a handle the
// caller keeps is searched as it is. `search(handle, recorder)` returns the
// hits. The hybrid mode (trovex-service/search_entry.h) runs through here too.
template <class OpenArguments, class Handle, class Open, class Search>
std::expected<SearchOutcome, SearchFailure> run_search_steps(
    std::variant<OpenArguments, std::reference_wrapper<Handle>> target, const SearchRequest& request,
    SearchMode mode, std::string_view open_span, Open&& open, Search&& search) {
  TraceRecorder recorder = new_trace_recorder(request.trace);
  Result<std::vector<SearchHit>> hits = std::vector<SearchHit>{};
  if (auto* how_to_open = std::get_if<OpenArguments>(&target)) {
    const auto span = open_trace_span(recorder, open_span, std::nullopt);
    Result<Handle> opened = open(*how_to_open);
    close_trace_span(recorder, span, {});
    if (!opened) return std::unexpected(SearchFailure{SearchStep::kOpen, std::move(opened).error()});
    hits = search(*opened, recorder);
  } else {
    hits = search(std::get<std::reference_wrapper<Handle>>(target).get(), recorder);
  }  // a handle opened here is released before the metrics are finished
  if (!hits) return std::unexpected(SearchFailure{SearchStep::kSearch, std::move(hits).error()});

  const std::uint64_t count = hits->size();
  return SearchOutcome{std::move(*hits), finish_trace_recorder(std::move(recorder), count), mode};
}

}  // namespace trovex
