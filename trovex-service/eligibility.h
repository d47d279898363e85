// The chunks a semantic search may return: those of the generation that pass
// the search's filters and lane and are still true to the indexed corpus (a
// text chunk while its passage holds exactly the text it was embedded from, a
// media chunk while its file is unchanged). The set is cached in the store
// per filter key and refreshed path by path from the dirty-path log.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/sqlite.h"
#include "trovex-core/metrics/trace_recorder.h"
#include "trovex-core/search/types.h"

namespace trovex {

struct SemanticStore;

// Rows one eligibility scan may read, and ids one cache may hold.
inline constexpr std::uint64_t kEligibleChunkBudget = 100'000;
// More changed paths than this since the cache was made: scan in full.
inline constexpr std::uint64_t kMaxDirtyPathRefresh = 1'000;

// The filters in the form stored values are compared with: the identity
// under which a cache is reused.
struct EligibilityKey {
  std::optional<std::int64_t> min_size;
  std::optional<std::int64_t> max_size;
  std::optional<std::int64_t> modified_after_ms;
  std::optional<std::int64_t> modified_before_ms;
  std::optional<std::string> folder;     // folder_filter_prefix
  std::optional<std::string> extension;  // normalize_extension_filter
  std::optional<std::string> source_type;  // the lane; absent for the general one
  std::optional<std::uint32_t> min_duration_ms;
  std::optional<std::uint32_t> max_duration_ms;
  bool code_only = false;
  bool operator==(const EligibilityKey&) const = default;
};

using EligibleSet = std::unordered_set<std::int64_t>;
// Shared by the store's cache and a running search; changed only on a
// private copy while anyone else holds it.
using SharedEligibleSet = std::shared_ptr<const EligibleSet>;

struct EligibilityCache {
  EligibilityKey key;
  // Copied before a change while a search still holds it.
  std::shared_ptr<EligibleSet> eligible = std::make_shared<EligibleSet>();
  // The eligible chunks of each path, in scan order.
  std::unordered_map<std::string, std::vector<std::int64_t>> path_index;
  std::int64_t generation = 0;
  std::int64_t revision = 0;  // the corpus revision the set reflects
};

// A folder that cannot be resolved fails with the file system's error, a
// size beyond the signed 64-bit range with the integer-range error.
Result<EligibilityKey> build_eligibility_key(const SearchFilters& filters,
                                             const std::optional<std::string>& source_type);

bool eligibility_keys_equal(const EligibilityKey& a, const EligibilityKey& b);

// The eligible chunks of `generation` under `key`, of the one `path` when
// given; "Corpus exceeds 100000 chunk resource budget" past the row budget.
Result<EligibilityCache> scan_eligible_chunks(sql::Connection& connection, std::int64_t generation,
                                              std::int64_t revision, const EligibilityKey& key,
                                              const std::optional<std::string>& path);

// The scan inside "semantic.eligibility_filtered_scan_and_hash".
Result<EligibilityCache> scan_eligible_chunks_traced(sql::Connection& connection, std::int64_t generation,
                                                     std::int64_t revision, const EligibilityKey& key,
                                                     const std::optional<std::string>& path,
                                                     TraceRecorder& recorder, std::optional<SpanHandle> parent);

// The eligible set for `generation` and `key`: the store's cache when it
// still fits, refreshed for the paths changed since, else a fresh scan. The
// counters cache_hit, dirty_paths and eligible_chunks go on `span`. The
// result is left in the store as its cache; after a failure the store holds
// none.
Result<SharedEligibleSet> resolve_eligible_chunks(SemanticStore& store, std::int64_t generation,
                                                  const EligibilityKey& key, TraceRecorder& recorder,
                                                  std::optional<SpanHandle> span);

// Whether the graph key names a chunk of the set.
bool is_eligible_chunk_key(std::uint64_t key, const EligibleSet& eligible);

}  // namespace trovex
