/*
 * Finds the files nearest to a query vector in the active generation. search_semantic_generation
 * checks the vector, begins a read transaction, reads the generation's id and fingerprint, and
 * passes them to search_in_snapshot. That step puts the graph into store.cached_graph, resolves
 * the eligible chunks and runs ANN passes of growing size until enough distinct files turn up.
 * Each pass turns chunk matches into file hits and drops files that changed on disk. The
 * connection and the cached graph belong to the store, so searches on one store must not overlap.
 */
#include "trovex-service/semantic_retrieval.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include "base/numeric.h"
#include "trovex-core/reconcile/column_values.h"
#include "trovex-service/ann_graph.h"
#include "trovex-service/eligibility.h"
#include "trovex-service/fingerprint.h"
#include "trovex-service/fusion.h"

namespace trovex {

namespace {

// The inner join gives no row when no generation is active or its dimensions differ, which the
// search answers with an empty result instead of an error.
constexpr std::string_view kActiveGeneration =
    "SELECT g.id,g.fingerprint FROM semantic_generations g JOIN semantic_meta m ON m.active_generation=g.id "
    "WHERE g.dimensions=?1";
// The keys in the graph are rowids of semantic_chunks. A chunk of another generation, or one whose
// path has no `files` row, yields nothing here and is reported as missing.
constexpr std::string_view kMaterialize =
    "SELECT c.path,f.filename,c.snippet,c.kind,c.number,c.source_type,c.file_size,c.file_mtime "
    "FROM semantic_chunks c JOIN files f ON f.path=c.path WHERE c.rowid=?1 AND c.generation=?2";

// Tests by division before multiplying, since the product itself would wrap. For a limit of 2^62,
// 4 * limit would wrap to 0; this returns the largest value instead, which the caller then caps at
// the number of eligible chunks.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// Size and time are those stored with the chunk. A row that lacks either one is not checked
// against the disk.
struct HitRow {
  SearchHit hit;
  std::optional<std::int64_t> file_size;
  std::optional<std::int64_t> file_mtime;
};

Result<HitRow> read_semantic_hit_row(sql::Statement& statement, std::int64_t chunk, std::int64_t generation,
                                     float similarity) {
  // One statement serves all matches of a pass, and SQLite rejects new bindings on a statement
  // that was stepped and not reset.
  statement.reset();
  TROVEX_TRY(statement.bind(1, chunk));
  TROVEX_TRY(statement.bind(2, generation));
  if (!TROVEX_TRY(statement.step())) return failf("semantic chunk {} is missing", chunk);
  HitRow row;
  row.hit.path = TROVEX_TRY(sql::column_string(statement, 0));
  row.hit.filename = TROVEX_TRY(sql::column_string(statement, 1));
  row.hit.snippet = TROVEX_TRY(sql::column_string(statement, 2));
  const std::string source_type = TROVEX_TRY(sql::column_string(statement, 5));
  // Text chunks give "semantic"; another type is appended, so "media" gives "semantic_media".
  row.hit.match_kind = source_type == "text" ? "semantic" : "semantic_" + source_type;
  const std::int64_t number = statement.column_int64(4);
  // The column holds signed 64-bit values. Without this check the cast below would silently turn
  // 4294967296 into 0.
  if (number < 0 || number > std::numeric_limits<std::uint32_t>::max())
    return failf("semantic chunk number {} is out of range", number);
  row.hit.source = SourceLocation{TROVEX_TRY(sql::column_string(statement, 3)), static_cast<std::uint32_t>(number)};
  row.hit.score = static_cast<double>(similarity);
  if (!statement.is_null(6)) row.file_size = statement.column_int64(6);
  if (!statement.is_null(7)) row.file_mtime = statement.column_int64(7);
  statement.reset();
  return row;
}

// Steps after the snapshot, inside the caller's read transaction.
Result<std::vector<SearchHit>> search_in_snapshot(SemanticStore& store, std::span<const float> query,
                                                  std::int64_t generation, const std::string& fingerprint,
                                                  std::uint64_t limit, const SearchFilters& filters,
                                                  const std::optional<std::string>& lane, TraceRecorder& recorder,
                                                  std::optional<SpanHandle> parent) {
  // A graph cached for another generation is of no use to this snapshot. A prepared graph is
  // looked for first; if there is none, the old entry stays and the generation test below sends
  // the search on to the full load.
  if (!store.cached_graph || store.cached_graph->generation != generation) {
    auto found = TROVEX_TRY(lookup_prepared_graph_traced(recorder, "semantic.prepared_graph_lookup", parent, store,
                                                         generation, fingerprint));
    if (found) store.cached_graph = CachedGraph{generation, std::move(*found)};
  }
  {
    const auto span = open_trace_span(recorder, "semantic.ann_load", parent);
    const bool cached = store.cached_graph && store.cached_graph->generation == generation;
    // Counts as a hit both when the graph was already held and when the lookup above has just
    // supplied it.
    set_span_counter(recorder, span, "cache_hit", cached ? 1 : 0);
    if (!cached) {
      // Unwrapped by hand because TROVEX_TRY would return before the span is closed. The other
      // spans in this function follow the same pattern.
      auto loaded = load_generation_graph(store, generation, recorder, span);
      if (!loaded) {
        close_trace_span(recorder, span);
        return std::unexpected(std::move(loaded).error());
      }
      store.cached_graph = CachedGraph{generation, std::move(*loaded)};
    }
    close_trace_span(recorder, span);
  }
  const SharedGraph graph = store.cached_graph->graph;

  const auto normalization = open_trace_span(recorder, "semantic.filter_normalization", parent);
  auto key = build_eligibility_key(filters, lane);
  close_trace_span(recorder, normalization);
  if (!key) return std::unexpected(std::move(key).error());

  const auto eligibility = open_trace_span(recorder, "semantic.eligibility", parent);
  auto resolved = resolve_eligible_chunks(store, generation, *key, recorder, eligibility);
  close_trace_span(recorder, eligibility);
  if (!resolved) return std::unexpected(std::move(resolved).error());
  const SharedEligibleSet eligible = std::move(*resolved);
  if (eligible->empty()) return std::vector<SearchHit>{};

  const std::uint64_t total = eligible->size();
  // Asks for four chunks per wanted file, since several matches can belong to one file. With limit
  // 10 and 100 eligible chunks the requests run 40, 80, 100; with 25 eligible chunks a single pass
  // asks for all of them.
  std::uint64_t wanted = std::max<std::uint64_t>(1, std::min(total, saturating_mul(4, limit)));
  std::uint64_t passes = 0;
  // Lives outside the loop, so a path is checked on disk once per search even though later passes
  // meet the same chunks again.
  std::unordered_map<std::string, bool> memo;  // path -> file still as embedded
  std::vector<SearchHit> hits;
  // Handed to the graph search as its filter; nothing after the search tests eligibility again.
  const auto accept = [&](std::uint64_t chunk) { return is_eligible_chunk_key(chunk, *eligible); };
  while (true) {
    const auto pass = open_trace_span(recorder, "semantic.ann_pass", parent);
    set_span_counter(recorder, pass, "requested_chunks", wanted);
    // The lambda gathers all exits of a pass in one place, so the pass span is closed on success
    // and on failure alike.
    auto run_pass = [&]() -> Result<std::vector<SearchHit>> {
      const auto search_span = open_trace_span(recorder, "semantic.ann_search", pass);
      auto matches = graph->index.search(query, static_cast<std::size_t>(wanted), accept);
      if (!matches) {
        close_trace_span(recorder, search_span);
        return std::unexpected(std::move(matches).error());
      }
      close_trace_span(recorder, search_span, {{"returned_chunks", matches->size()}});

      const auto materialization = open_trace_span(recorder, "semantic.parent_materialization", pass);
      auto materialize = [&]() -> Result<std::vector<SearchHit>> {
        // Must come before the loop: the first accepted chunk of a path becomes its hit, so an
        // unsorted list could let a farther chunk win.
        sort_ann_matches(*matches);
        auto statement = TROVEX_TRY(store.connection.cached(kMaterialize));
        ++passes;
        std::unordered_map<std::string, SearchHit> by_path;
        std::vector<std::string> order;
        for (const AnnMatch& match : *matches) {
          const std::optional<float> similarity = TROVEX_TRY(match_similarity(match.distance));
          // Skips instead of stopping, although later matches are no nearer: a nonfinite distance
          // further down must still reach match_similarity and fail the search.
          if (!similarity) continue;
          const std::int64_t chunk = TROVEX_TRY(to_int64(match.key));
          HitRow row = TROVEX_TRY(read_semantic_hit_row(*statement, chunk, generation, *similarity));
          // The verdict is remembered by path alone, so the first chunk checked decides for all
          // chunks of that path. A rejected file contributes no hit at all.
          if (row.file_size && row.file_mtime) {
            auto known = memo.find(row.hit.path);
            if (known == memo.end()) {
              const bool valid =
                  validate_parent_file(recorder, materialization, row.hit.path, *row.file_size, *row.file_mtime);
              known = memo.emplace(row.hit.path, valid).first;
            }
            if (!known->second) continue;
          }
          if (by_path.contains(row.hit.path)) continue;  // a nearer chunk of the file came first
          std::string path = row.hit.path;
          by_path.emplace(std::move(path), std::move(row.hit));
        }
        std::vector<SearchHit> collected;
        collected.reserve(by_path.size());
        // The map gives no particular order; sort_search_hits restores one after the last pass.
        for (auto& [path, hit] : by_path) collected.push_back(std::move(hit));
        return collected;
      };
      auto collected = materialize();
      // This is the running total over all passes so far, not the checks of this pass.
      SpanCounters counters{{"filesystem_checks", memo.size()}};
      if (collected) counters["unique_parents"] = collected->size();
      close_trace_span(recorder, materialization, std::move(counters));
      return collected;
    };
    auto collected = run_pass();
    close_trace_span(recorder, pass);
    if (!collected) return std::unexpected(std::move(collected).error());
    hits = std::move(*collected);  // each pass replaces the one before
    // Stops when enough files were found or when all eligible chunks were requested. With limit 10
    // and 100 eligible chunks, 6 files from 40 chunks lead to a new pass over 80, which starts
    // from scratch rather than adding to the old hits.
    if (hits.size() >= limit || wanted >= total) break;
    wanted = std::min(total, saturating_mul(2, wanted));
  }

  sort_search_hits(hits);
  // A pass can find more files than asked for. Cutting after the sort keeps the best ones.
  if (hits.size() > limit) hits.resize(static_cast<std::size_t>(limit));
  set_span_counter(recorder, parent, "ann_passes", passes);
  set_span_counter(recorder, parent, "result_files", hits.size());
  set_span_counter(recorder, parent, "filesystem_checks", memo.size());
  return hits;
}

}  // namespace

Result<std::optional<float>> match_similarity(float distance) {
  const float similarity = 1.0F - distance;
  // Comes before the threshold because a NaN compares false with everything and would pass as a
  // match. The threshold itself is included: distance 0.75 gives 0.25 and is kept, 0.8 gives about
  // 0.2 and is dropped.
  if (!std::isfinite(similarity)) return fail("ANN produced nonfinite distance");
  if (similarity < kMinSemanticSimilarity) return std::optional<float>();
  return std::optional<float>(similarity);
}

void sort_ann_matches(std::vector<AnnMatch>& matches) {
  // A plain comparison of floats is not a valid sort order once a NaN is among them; the total
  // order key gives each value a place. The tie on the chunk key makes the result independent of
  // the order in which the graph returned its matches.
  std::ranges::stable_sort(matches, [](const AnnMatch& a, const AnnMatch& b) {
    const auto key_a = total_order_key(a.distance), key_b = total_order_key(b.distance);
    if (key_a != key_b) return key_a < key_b;
    return a.key < b.key;
  });
}

bool validate_parent_file(TraceRecorder& recorder, std::optional<SpanHandle> parent, const std::string& path,
                          std::int64_t size, std::int64_t mtime_ns) {
  const auto span = open_trace_span(recorder, "semantic.parent_filesystem_validation", parent);
  // A file that is gone or cannot be examined counts as changed, not as an error, so the search
  // goes on without it.
  const bool valid = [&] {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_size < 0 || static_cast<std::int64_t>(st.st_size) != size) return false;
    constexpr std::int64_t kNanos = 1'000'000'000;
    const std::int64_t seconds = st.st_mtim.tv_sec, nanos = st.st_mtim.tv_nsec;
    // Guards the multiplication below against overflow. Times before 1970 are rejected as well.
    // For 5 seconds and 7 nanoseconds the value compared is 5000000007, so the stored time must
    // match to the nanosecond.
    if (seconds < 0 || seconds > (std::numeric_limits<std::int64_t>::max() - nanos) / kNanos) return false;
    return seconds * kNanos + nanos == mtime_ns;
  }();
  close_trace_span(recorder, span, {{"valid", valid ? 1 : 0}});
  return valid;
}

Result<std::vector<SearchHit>> search_semantic_generation(SemanticStore& store, std::span<const float> query,
                                                          std::string_view expected_fingerprint,
                                                          std::uint64_t limit, const SearchFilters& filters,
                                                          const std::optional<std::string>& lane,
                                                          TraceRecorder& recorder,
                                                          std::optional<SpanHandle> parent) {
  if (query.size() != store.dimensions || !std::ranges::all_of(query, [](float v) { return std::isfinite(v); }))
    return fail("Invalid query vector");
  // Tested after the vector, so an invalid query is an error even with limit 0. Without this
  // return, a limit of 0 would still run one pass.
  if (limit == 0) return std::vector<SearchHit>{};

  // One snapshot for the whole call; every early return rolls it back.
  std::optional<sql::Transaction> transaction;
  // Filled by the lambda below and needed after it, as is the transaction, which must outlive the
  // lambda that begins it.
  std::int64_t generation = 0;
  std::string fingerprint;
  {
    const auto span = open_trace_span(recorder, "semantic.generation_snapshot", parent);
    auto snapshot = [&]() -> Result<bool> {
      transaction.emplace(TROVEX_TRY(sql::Transaction::begin(store.connection, "BEGIN")));
      auto statement = TROVEX_TRY(store.connection.cached(kActiveGeneration));
      TROVEX_TRY(statement->bind(1, TROVEX_TRY(to_int64(store.dimensions))));
      if (!TROVEX_TRY(statement->step())) return false;
      generation = statement->column_int64(0);
      fingerprint = TROVEX_TRY(sql::column_string(*statement, 1));
      // The variant is stripped from the expected fingerprint only; the stored one is passed on
      // whole. A mismatch makes the search empty rather than failed.
      return fingerprint_matches(strip_fingerprint_variant(expected_fingerprint), fingerprint);
    };
    auto usable = snapshot();
    close_trace_span(recorder, span);
    if (!usable) return std::unexpected(std::move(usable).error());
    if (!*usable) return std::vector<SearchHit>{};
  }
  auto hits = TROVEX_TRY(
      search_in_snapshot(store, query, generation, fingerprint, limit, filters, lane, recorder, parent));
  // Ends the read transaction. If the commit fails, the hits are discarded and the error is
  // returned.
  TROVEX_TRY(transaction->commit());
  return hits;
}

Result<std::vector<SearchHit>> search_semantic_quiet(SemanticStore& store, std::span<const float> query,
                                                     std::string_view expected_fingerprint, std::uint64_t limit,
                                                     const SearchFilters& filters,
                                                     const std::optional<std::string>& lane) {
  TraceRecorder recorder = new_trace_recorder(false);
  const auto span = open_trace_span(recorder, "semantic.retrieval", std::nullopt);
  auto hits = search_semantic_generation(store, query, expected_fingerprint, limit, filters, lane, recorder, span);
  close_trace_span(recorder, span);
  return hits;
}

}  // namespace trovex
