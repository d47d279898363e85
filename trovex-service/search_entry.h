// The hybrid mode of the one search entry (trovex-core/search/search_request.h):
// the same steps, on a hybrid search service opened for the one search or
// kept open by the caller.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <variant>

#include "trovex-core/search/search_request.h"
#include "trovex-service/lib.h"

namespace trovex {

// What opening a service for one search needs: the index and the embedding
// runtime to start in the query role.
struct HybridOpen {
  std::filesystem::path db;
  std::filesystem::path model_dir;
  std::filesystem::path embedding_worker;
  unsigned cpu_threads = 1;
};

using HybridSearchTarget = std::variant<HybridOpen, std::reference_wrapper<HybridSearchService>>;

// A service opened here is opened inside the span "cli.session_initialize"
// and released (ending its embedding worker) before the metrics are
// finished. The error of the failed step comes back unchanged.
std::expected<SearchOutcome, SearchFailure> run_hybrid_search_request(HybridSearchTarget target,
                                                                      const SearchRequest& request);

}  // namespace trovex
