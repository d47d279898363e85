// Choosing the trigram anchor of a name or path query: a run of the query
// whose trigrams are rare among indexed names, so the trigram table returns
// few candidates before the full substring is confirmed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/sqlite.h"
#include "trovex-core/database/index_handle.h"
#include "trovex-core/metrics/trace_recorder.h"

namespace trovex {

inline constexpr std::size_t kMaxPlannedWindows = 256;
inline constexpr std::size_t kNameFrequencyCacheCapacity = 4096;
inline constexpr std::size_t kMaxAnchorChars = 32;

// The query as a sequence of Unicode scalar values: `offsets[i]` is the byte
// offset of character i, and `offsets[size()]` the text's length.
struct QueryCharacters {
  std::string_view text;
  std::vector<std::size_t> offsets;

  explicit QueryCharacters(std::string_view valid_utf8);
  std::size_t size() const { return offsets.size() - 1; }
  // Characters [begin, end) as text.
  std::string_view slice(std::size_t begin, std::size_t end) const {
    return text.substr(offsets[begin], offsets[end] - offsets[begin]);
  }
  std::string_view window(std::size_t i) const { return slice(i, i + 3); }
};

// A window text exactly as it occurs in the query, with its document count.
struct FrequencyRecord {
  std::int64_t doc = 0;
  std::string_view text;
};

// The distinct three-character windows in ascending byte order (not yet cut
// to the planned 256).
std::vector<std::string_view> distinct_query_trigrams(const QueryCharacters& query);

// The key under which a window's count is stored: its full Unicode lower-case
// form, which may be longer than three characters.
std::string frequency_key(std::string_view window);

// One record per window, in window order. Cached keys count as hits; misses
// run `statement` ("SELECT doc FROM name_frequencies WHERE term=?1") and cache
// the count, 0 when the term has no row.
Result<std::vector<FrequencyRecord>> lookup_term_frequencies(
    const std::vector<std::string_view>& windows,
    std::unordered_map<std::string, std::int64_t>& cache, sql::Statement& statement,
    std::uint64_t& hits, std::uint64_t& misses);

// Whether window `i` (i + 3 <= query.size()) is planned and its count is at
// most `limit`.
bool is_rare_trigram_window(const std::unordered_map<std::string_view, std::int64_t>& frequencies,
                            const QueryCharacters& query, std::int64_t limit, std::size_t i);

// The anchor for `trimmed_query` (empty below three characters). Sets the
// counters "frequency_cache_hits", "frequency_cache_misses" and
// "trigram_index" on `plan_span`, which the caller owns and closes.
Result<std::string> plan_trigram_anchor(IndexHandle& index, std::string_view trimmed_query,
                                        TraceRecorder& recorder,
                                        std::optional<SpanHandle> plan_span);

}  // namespace trovex
