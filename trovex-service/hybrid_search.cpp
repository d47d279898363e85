/*
 * Runs the lexical search, lifts identifier matches, embeds the query, searches the active
 * generation's vectors and fuses both rankings. Both sides are asked for a pool larger than the
 * limit, so a file ranked modestly on each can still rise in the fused list. Spans are closed by
 * hand, so code that may return early sits in an inner function or lambda whose caller closes the
 * span afterwards. The service's fingerprint selects the generation searched, and its query cache
 * is used for real searches but not for the warm-up.
 */
#include "trovex-service/hybrid_search.h"

#include <string>
#include <utility>

#include "base/text.h"
#include "trovex-core/search/lexical_search.h"
#include "trovex-core/search/name_statistics.h"
#include "trovex-service/fusion.h"
#include "trovex-service/query_cache.h"
#include "trovex-service/routing.h"
#include "trovex-service/semantic_retrieval.h"

namespace trovex {

namespace {

constexpr std::string_view kWarmUpQuery = "warm up local file search";

Result<std::vector<SearchHit>> run_hybrid_search(HybridSearchService& service, std::string_view query,
                                                 std::uint64_t limit, const SearchFilters& filters,
                                                 TraceRecorder& recorder, std::optional<SpanHandle> span) {
  // A limit of 10 asks each side for 40 candidates, of which at most 10 survive fusion.
  const std::uint64_t pool = candidate_pool_size(limit);
  std::vector<SearchHit> lexical =
      TROVEX_TRY(lexical_search_traced(service.index, query, pool, filters, recorder, span));
  const std::string_view trimmed = trim_white_space(query);
  // Returning here spares the embedding and the vector search when nothing could be returned.
  if (limit == 0 || trimmed.empty()) return std::vector<SearchHit>{};

  const auto priority = open_trace_span(recorder, "hybrid.identifier_priority", span);
  // Only the lexical hits are lifted, and before fusion, which would turn "content" into "hybrid".
  // No step between opening and closing this span can return early.
  apply_identifier_priority(trimmed, lexical);
  close_trace_span(recorder, priority);

  // The query goes to the embedder untrimmed; trimming serves only the blank test and the
  // identifier match.
  const Embedding vector = TROVEX_TRY(
      embed_query_cached(service.query_cache, *service.provider, query, filters.code_only, recorder, span));
  std::vector<SearchHit> semantic = TROVEX_TRY(retrieve_semantic_hits(
      recorder, "semantic.routing", span, query, filters, service, service.fingerprint, vector, pool));
  return fuse_ranked_hits_traced(recorder, "hybrid.rank_fusion", span, std::move(lexical), std::move(semantic),
                                 limit);
}

}  // namespace

Result<std::vector<SearchHit>> hybrid_search(HybridSearchService& service, std::string_view query,
                                             std::uint64_t limit, const SearchFilters& filters,
                                             TraceRecorder& recorder, std::optional<SpanHandle> parent) {
  const auto span = open_trace_span(recorder, "hybrid.search", parent);
  // The result is kept unopened, so an error inside still passes the line that closes the span.
  auto hits = run_hybrid_search(service, query, limit, filters, recorder, span);
  close_trace_span(recorder, span);
  return hits;
}

Result<std::pair<std::vector<SearchHit>, SearchMetrics>> hybrid_search_with_metrics(
    HybridSearchService& service, std::string_view query, std::uint64_t limit, const SearchFilters& filters,
    bool trace) {
  TraceRecorder recorder = new_trace_recorder(trace);
  std::vector<SearchHit> hits = TROVEX_TRY(hybrid_search(service, query, limit, filters, recorder, std::nullopt));
  // Counted before the pair is built, since its first element moves the hits away.
  const std::uint64_t count = hits.size();
  return std::pair{std::move(hits), finish_trace_recorder(std::move(recorder), count)};
}

Result<std::vector<SearchHit>> retrieve_semantic_hits(TraceRecorder& recorder, std::string_view name,
                                                      std::optional<SpanHandle> parent, std::string_view query,
                                                      const SearchFilters& filters, HybridSearchService& service,
                                                      std::string_view fingerprint, std::span<const float> vector,
                                                      std::uint64_t wanted) {
  const auto routing = open_trace_span(recorder, name, parent);
  // One vector search in its own span under the routing span. The lane narrows the search; no lane
  // means the general one.
  auto pass = [&](const std::optional<std::string>& lane) {
    const auto span = open_trace_span(recorder, "semantic.retrieval", routing);
    auto hits = search_semantic_generation(service.store, vector, fingerprint, wanted, filters, lane, recorder, span);
    close_trace_span(recorder, span);
    return hits;
  };
  // Being a lambda, it lets a failing pass return without skipping the close of the routing span.
  // An error in the audio pass is returned as it is; only an empty result falls through to the
  // general lane.
  auto route = [&]() -> Result<std::vector<SearchHit>> {
    if (!filters.code_only) {
      if (const std::optional<std::string> lane = route_query_lane(query)) {
        set_span_counter(recorder, routing, "audio_preference", 1);
        std::vector<SearchHit> heard = TROVEX_TRY(pass(lane));
        if (!heard.empty()) return heard;
      }
    }
    set_span_counter(recorder, routing, "general_lane", 1);
    return pass(std::nullopt);
  };
  auto hits = route();
  close_trace_span(recorder, routing);
  return hits;
}

Status warm_up_search(HybridSearchService& service) {
  TROVEX_TRY(refresh_name_statistics(service.index));
  // Asks the provider directly, so the fixed sentence does not go through the service's query
  // cache.
  const Embedding vector = TROVEX_TRY(service.provider->embed_query(kWarmUpQuery));
  // One hit is enough, because the search is run for what it loads and its result is dropped.
  TROVEX_TRY(search_semantic_quiet(service.store, vector, service.fingerprint, 1, SearchFilters{}, std::nullopt));
  return {};
}

std::optional<WorkerInfo> describe_embedding_runtime(const HybridSearchService& service) {
  return service.provider->describe_runtime();
}

}  // namespace trovex
