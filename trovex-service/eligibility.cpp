/*
 * Works out which chunk row ids a search may return and keeps that set in the store between
 * searches. The filters become a normalized key; resolve_eligible_chunks compares key, generation
 * and corpus revision with the cache, then reuses it, rescans the changed paths, or scans
 * everything. A scan filters in SQL and checks text hashes in C++. Callers share the set with the
 * cache, so a refresh copies it first while someone else holds it.
 */
#include "trovex-service/eligibility.h"

#include <limits>
#include <string>
#include <utility>

#include "base/numeric.h"
#include "base/sha256.h"
#include "trovex-core/database/code_files.h"
#include "trovex-core/search/folder_filter.h"
#include "trovex-service/store.h"

namespace trovex {

namespace {

// A text chunk needs a passage that still agrees in path, kind and number; other chunks need their
// file's size, mtime and change revision unchanged. A filter bound to NULL lets every row through.
// Once a duration bound is set, a file without a media_metadata row drops out. The mtime division
// is an integer one, so 1999999 becomes 1 and passes an upper bound of 1. The folder is compared
// by substr, so wildcard characters in it have no special meaning.
constexpr std::string_view kScanSelect =
    "SELECT c.rowid,c.passage_id,c.content_hash,p.text,c.path,c.source_type FROM semantic_chunks c\n"
    "LEFT JOIN passages p ON c.source_type='text' AND p.rowid=c.passage_id AND p.file_path=c.path\n"
    "  AND p.kind=c.kind AND p.number=c.number\n"
    "JOIN files f ON f.path=c.path\n"
    "WHERE c.generation=?1\n"
    "  AND ((c.source_type='text' AND p.rowid IS NOT NULL) OR (c.source_type!='text' AND c.file_size=f.size\n"
    "    AND c.file_mtime=f.mtime AND c.file_change_revision=f.change_revision))\n"
    "  AND (?2 IS NULL OR substr(f.path,1,length(?2))=?2)\n"
    "  AND (?3 IS NULL OR f.extension=?3)\n"
    "  AND (?4 IS NULL OR f.size>=?4) AND (?5 IS NULL OR f.size<=?5)\n"
    "  AND (?6 IS NULL OR f.mtime/1000000>=?6) AND (?7 IS NULL OR f.mtime/1000000<=?7)\n"
    "  AND (?10 IS NULL OR EXISTS(SELECT 1 FROM media_metadata m WHERE m.path=f.path AND m.duration_ms>=?10))\n"
    "  AND (?11 IS NULL OR EXISTS(SELECT 1 FROM media_metadata m WHERE m.path=f.path AND m.duration_ms<=?11))\n"
    "  AND (?12 IS NULL OR c.source_type=?12)\n"
    "  AND (?9 IS NULL OR c.path=?9)";
// Kept apart from the SELECT so that the code-file condition can be added to the WHERE clause
// before the ordering.
constexpr std::string_view kScanOrder = " ORDER BY c.passage_id,c.ordinal LIMIT ?8";

constexpr std::string_view kReadRevision = "SELECT corpus_revision,dirty_floor FROM semantic_meta WHERE singleton=1";
// The range excludes the cache's own revision and includes the current one: from 7 to 10 it reads
// 8, 9 and 10. The limit is kMaxDirtyPathRefresh plus one, enough to show that there are too many
// paths; the two numbers must change together.
constexpr std::string_view kReadDirtyPaths =
    "SELECT path FROM semantic_dirty_paths WHERE revision>?1 AND revision<=?2 ORDER BY path LIMIT 1001";

// Both texts are built once, on first use, and live until the program ends, so the returned
// reference stays valid.
const std::string& scan_statement(bool code_only) {
  static const std::string plain = std::string(kScanSelect) + std::string(kScanOrder);
  static const std::string code =
      std::string(kScanSelect) + " AND " + std::string(code_file_sql_filter()) + std::string(kScanOrder);
  return code_only ? code : plain;
}

// The set itself when nobody else holds it, else a private copy.
EligibleSet& writable_set(EligibilityCache& cache) {
  // A count of one means that the cache is the sole owner. Otherwise a running search keeps the
  // old set unchanged while the cache moves on to the copy.
  if (cache.eligible.use_count() != 1) cache.eligible = std::make_shared<EligibleSet>(*cache.eligible);
  return *cache.eligible;
}

// Replaces the entries of `path` by those of a fresh single-path scan.
void replace_path(EligibilityCache& cache, const std::string& path, EligibilityCache&& rescanned) {
  // The old ids must go before the new ones arrive, since a chunk that stays eligible is in both
  // lists. If the path held 4 and 5 and the rescan finds 5 and 6, the set ends with 5 and 6; the
  // reverse order would lose 5. A path with no eligible chunks left simply disappears from the
  // index.
  EligibleSet& eligible = writable_set(cache);
  if (auto it = cache.path_index.find(path); it != cache.path_index.end()) {
    for (const std::int64_t id : it->second) eligible.erase(id);
    cache.path_index.erase(it);
  }
  eligible.insert(rescanned.eligible->begin(), rescanned.eligible->end());
  for (auto& [rescanned_path, ids] : rescanned.path_index) cache.path_index[rescanned_path] = std::move(ids);
}

}  // namespace

Result<EligibilityKey> build_eligibility_key(const SearchFilters& filters,
                                             const std::optional<std::string>& source_type) {
  EligibilityKey key;
  if (filters.folder) key.folder = TROVEX_TRY(folder_filter_prefix(*filters.folder));
  if (filters.extension) key.extension = normalize_extension_filter(*filters.extension);
  // SQLite integers are signed 64-bit, so a larger size fails here instead of turning into a
  // negative bound.
  if (filters.min_size) key.min_size = TROVEX_TRY(to_int64(*filters.min_size));
  if (filters.max_size) key.max_size = TROVEX_TRY(to_int64(*filters.max_size));
  key.modified_after_ms = filters.modified_after_ms;
  key.modified_before_ms = filters.modified_before_ms;
  key.min_duration_ms = filters.min_duration_ms;
  key.max_duration_ms = filters.max_duration_ms;
  key.code_only = filters.code_only;
  key.source_type = source_type;
  return key;
}

bool eligibility_keys_equal(const EligibilityKey& a, const EligibilityKey& b) { return a == b; }

Result<EligibilityCache> scan_eligible_chunks(sql::Connection& connection, std::int64_t generation,
                                              std::int64_t revision, const EligibilityKey& key,
                                              const std::optional<std::string>& path) {
  auto statement = TROVEX_TRY(connection.cached(scan_statement(key.code_only)));
  const auto duration = [](std::optional<std::uint32_t> value) -> std::optional<std::int64_t> {
    if (!value) return std::nullopt;
    return static_cast<std::int64_t>(*value);
  };
  // The argument order is the placeholder numbering, ?1 to ?12, not the order in the SQL text: ?8
  // is the row limit and ?9 the single path. The limit is one above the budget, so that an
  // overflow can be told from an exactly full scan.
  TROVEX_TRY(statement->bind_all(generation, key.folder, key.extension, key.min_size, key.max_size,
                                 key.modified_after_ms, key.modified_before_ms,
                                 static_cast<std::int64_t>(kEligibleChunkBudget + 1), path,
                                 duration(key.min_duration_ms), duration(key.max_duration_ms), key.source_type));

  EligibilityCache cache{key, nullptr, {}, generation, revision};
  EligibleSet eligible;
  // A passage with many chunks is hashed once.
  std::unordered_map<std::int64_t, std::string> passage_digests;
  std::uint64_t rows = 0;
  while (TROVEX_TRY(statement->step())) {
    // Rows are counted before the hash check, so stale text chunks use up the budget too. Row
    // 100000 is accepted and row 100001 fails the scan.
    if (++rows > kEligibleChunkBudget) return failf("Corpus exceeds {} chunk resource budget", kEligibleChunkBudget);
    const std::int64_t passage_id = statement->column_int64(1);
    if (statement->column_text(5) == "text") {
      auto digest = passage_digests.find(passage_id);
      if (digest == passage_digests.end())
        digest = passage_digests.emplace(passage_id, sha256_hex(statement->column_text(3))).first;
      // The passage's text has changed since the chunk was embedded. That is no error; the chunk
      // is just left out.
      if (statement->column_text(2) != digest->second) continue;
    }
    const std::int64_t id = statement->column_int64(0);
    // Graph keys are unsigned, so a negative row id could not name a vector.
    if (id < 0) return fail(std::string(kNumberTooLarge));
    eligible.insert(id);
    // The index receives the same ids as the set; replace_path relies on this to remove all of a
    // path's old entries.
    cache.path_index[std::string(statement->column_text(4))].push_back(id);
  }
  cache.eligible = std::make_shared<EligibleSet>(std::move(eligible));
  return cache;
}

Result<EligibilityCache> scan_eligible_chunks_traced(sql::Connection& connection, std::int64_t generation,
                                                     std::int64_t revision, const EligibilityKey& key,
                                                     const std::optional<std::string>& path,
                                                     TraceRecorder& recorder, std::optional<SpanHandle> parent) {
  const auto span = open_trace_span(recorder, "semantic.eligibility_filtered_scan_and_hash", parent);
  auto scanned = scan_eligible_chunks(connection, generation, revision, key, path);
  // The result is inspected, not unwrapped, so the span is closed after a failed scan as well,
  // then without the eligible_chunks counter.
  SpanCounters counters{{"single_dirty_file", path ? 1 : 0}};
  if (scanned) counters["eligible_chunks"] = scanned->eligible->size();
  close_trace_span(recorder, span, std::move(counters));
  return scanned;
}

Result<SharedEligibleSet> resolve_eligible_chunks(SemanticStore& store, std::int64_t generation,
                                                  const EligibilityKey& key, TraceRecorder& recorder,
                                                  std::optional<SpanHandle> span) {
  sql::Connection& connection = store.connection;
  // Out of the store before anything can fail: a failed call leaves none.
  std::optional<EligibilityCache> cache = std::exchange(store.eligibility_cache, std::nullopt);
  std::int64_t revision = 0, floor = 0;
  {
    auto statement = TROVEX_TRY(connection.cached(kReadRevision));
    if (!TROVEX_TRY(statement->step())) return fail("semantic metadata row is missing");
    revision = statement->column_int64(0);
    floor = statement->column_int64(1);
  }

  const bool fits = cache && cache->generation == generation && eligibility_keys_equal(cache->key, key);
  // Only an exact revision match counts as a hit; a cache that is about to be refreshed reports 0.
  set_span_counter(recorder, span, "cache_hit", fits && cache->revision == revision ? 1 : 0);

  // A cache below the floor is not brought up to date from the dirty-path log. With a floor of 5,
  // a cache at revision 4 is scanned anew, while one at 5 is refreshed from the entries after 5.
  if (fits && cache->revision >= floor) {
    if (cache->revision != revision) {
      std::vector<std::string> dirty;
      {
        auto statement = TROVEX_TRY(connection.cached(kReadDirtyPaths));
        TROVEX_TRY(statement->bind(1, cache->revision));
        TROVEX_TRY(statement->bind(2, revision));
        while (TROVEX_TRY(statement->step())) dirty.emplace_back(statement->column_text(0));
      }
      set_span_counter(recorder, span, "dirty_paths", dirty.size());
      // At 1000 paths each is rescanned. At 1001 the list may have been cut off by its limit, so
      // it is discarded for a full scan.
      if (dirty.size() <= kMaxDirtyPathRefresh) {
        for (const std::string& path : dirty) {
          EligibilityCache rescanned =
              TROVEX_TRY(scan_eligible_chunks_traced(connection, generation, revision, key, path, recorder, span));
          replace_path(*cache, path, std::move(rescanned));
        }
        // Advanced only after all paths are replaced. If a rescan fails midway, the half-updated
        // cache is local and is dropped on return.
        cache->revision = revision;
      } else {
        cache = TROVEX_TRY(scan_eligible_chunks_traced(connection, generation, revision, key, std::nullopt,
                                                       recorder, span));
      }
    }
  } else {
    cache = TROVEX_TRY(
        scan_eligible_chunks_traced(connection, generation, revision, key, std::nullopt, recorder, span));
  }

  // Each single-path scan has a budget of its own, so a refreshed set can grow past the total
  // although no scan failed.
  if (cache->eligible->size() > kEligibleChunkBudget) return fail("Eligibility cache exceeds chunk resource budget");
  set_span_counter(recorder, span, "eligible_chunks", cache->eligible->size());
  // The pointer is taken before the cache is moved into the store. While the caller keeps it, the
  // next refresh works on a copy.
  SharedEligibleSet eligible = cache->eligible;
  store.eligibility_cache = std::move(cache);
  return eligible;
}

// A key above the signed maximum would become negative in the cast and could not be a row id of
// the set, so it is refused first.
bool is_eligible_chunk_key(std::uint64_t key, const EligibleSet& eligible) {
  if (key > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  return eligible.contains(static_cast<std::int64_t>(key));
}

}  // namespace trovex
