/*
 * Supplies the hybrid mode's two steps, opening a service and querying it, to the shared search
 * runner, which takes over the target.
 */
#include "trovex-service/search_entry.h"

#include <optional>
#include <utility>

#include "trovex-service/hybrid_search.h"
#include "trovex-service/semantic_open.h"

namespace trovex {

std::expected<SearchOutcome, SearchFailure> run_hybrid_search_request(HybridSearchTarget target,
                                                                      const SearchRequest& request) {
  return run_search_steps(
      std::move(target), request, SearchMode::kHybrid, "cli.session_initialize",
      [](const HybridOpen& open) {
        return open_search_database_with_runtime(open.db, open.model_dir, open.embedding_worker, open.cpu_threads);
      },
      [&](HybridSearchService& service, TraceRecorder& recorder) {
        // The request is captured by reference, so this callback must not be kept beyond the call.
        return hybrid_search(service, request.query, request.limit, request.filters, recorder, std::nullopt);
      });
}

}  // namespace trovex
