/*
 * Binds the shared search steps to the lexical mode: a path target is opened as a search database,
 * and either kind of target is then searched with the request's query, limit and filters.
 */
#include "trovex-core/search/search_request.h"

#include <optional>
#include <utility>

#include "trovex-core/search/lexical_search.h"

namespace trovex {

std::string_view search_mode_text(SearchMode mode) {
  return mode == SearchMode::kHybrid ? "hybrid" : "lexical_only";
}

std::expected<SearchOutcome, SearchFailure> run_search_request(SearchTarget target,
                                                               const SearchRequest& request) {
  return run_search_steps(
      std::move(target), request, SearchMode::kLexicalOnly, "cli.index_open",
      [](const std::filesystem::path& path) { return open_search_database(path); },
      [&](IndexHandle& index, TraceRecorder& recorder) {
        // No parent is passed, so the search span is not nested under the span that covers opening
        // the index.
        return lexical_search_traced(index, request.query, request.limit, request.filters, recorder,
                                     std::nullopt);
      });
}

}  // namespace trovex
