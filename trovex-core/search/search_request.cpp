#include "trovex-core/search/search_request.h"

#include <optional>
#include <utility>

#include "trovex-core/metrics/trace_recorder.h"
#include "trovex-core/search/lexical_search.h"

namespace trovex {

std::string_view search_mode_text(SearchMode mode) {
  return mode == SearchMode::kHybrid ? "hybrid" : "lexical_only";
}

std::expected<SearchOutcome, SearchFailure> run_search_request(SearchTarget target,
                                                               const SearchRequest& request) {
  TraceRecorder recorder = new_trace_recorder(request.trace);
  auto search = [&](IndexHandle& index) {
    return lexical_search_traced(index, request.query, request.limit, request.filters, recorder,
                                 std::nullopt);
  };

  Result<std::vector<SearchHit>> hits = std::vector<SearchHit>{};
  if (auto* path = std::get_if<std::filesystem::path>(&target)) {
    const auto span = open_trace_span(recorder, "cli.index_open", std::nullopt);
    Result<IndexHandle> opened = open_search_database(*path);
    close_trace_span(recorder, span, {});
    if (!opened) return std::unexpected(SearchFailure{SearchStep::kOpen, std::move(opened).error()});
    hits = search(*opened);
  } else {
    hits = search(std::get<std::reference_wrapper<IndexHandle>>(target).get());
  }  // an index opened here is released before the metrics are finished
  if (!hits) return std::unexpected(SearchFailure{SearchStep::kSearch, std::move(hits).error()});

  const std::uint64_t count = hits->size();
  return SearchOutcome{std::move(*hits), finish_trace_recorder(std::move(recorder), count),
                       SearchMode::kLexicalOnly};
}

}  // namespace trovex
