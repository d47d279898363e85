/*
 * Picks the run of query characters that narrows a trigram search best. The query is split into
 * scalar values and its distinct three-character windows get a document count each, from the cache
 * in the index handle or from name_frequencies. The rarest window is the seed, which then grows by
 * single characters while each newly covered window is rare too. Windows and records are views
 * into the query text, so that text must outlive them.
 */
#include "trovex-core/search/anchor_planning.h"

#include <algorithm>
#include <limits>

#include "base/text.h"

namespace trovex {

QueryCharacters::QueryCharacters(std::string_view valid_utf8) : text(valid_utf8) {
  std::size_t pos = 0;
  offsets.push_back(0);
  while (pos < text.size()) {
    if (!next_scalar(text, pos)) ++pos;  // never happens for valid UTF-8
    offsets.push_back(pos);
  }
}

std::vector<std::string_view> distinct_query_trigrams(const QueryCharacters& query) {
  std::vector<std::string_view> windows;
  // Besides having no window, a shorter query would make the unsigned size() - 2 below wrap
  // around.
  if (query.size() < 3) return windows;
  windows.reserve(query.size() - 2);
  for (std::size_t i = 0; i + 3 <= query.size(); ++i) windows.push_back(query.window(i));
  // std::unique drops only adjacent duplicates, so the sort must come first: "aaaa" has two equal
  // windows and yields one.
  std::sort(windows.begin(), windows.end());
  windows.erase(std::unique(windows.begin(), windows.end()), windows.end());
  return windows;
}

std::string frequency_key(std::string_view window) { return unicode_lower(window); }

Result<std::vector<FrequencyRecord>> lookup_term_frequencies(
    const std::vector<std::string_view>& windows,
    std::unordered_map<std::string, std::int64_t>& cache, sql::Statement& statement,
    std::uint64_t& hits, std::uint64_t& misses) {
  std::vector<FrequencyRecord> records;
  records.reserve(windows.size());
  for (const std::string_view window : windows) {
    // Windows that differ only in case stay separate records but share one key, so the second of
    // "Abc" and "abc" counts as a hit.
    std::string key = frequency_key(window);
    if (auto it = cache.find(key); it != cache.end()) {
      ++hits;
      records.push_back({it->second, window});
      continue;
    }
    ++misses;
    statement.reset();
    TROVEX_TRY(statement.bind(1, key));
    const bool has_row = TROVEX_TRY(statement.step());
    // An absent term is cached as 0 too, which spares a second query for it.
    const std::int64_t doc = has_row ? statement.column_int64(0) : 0;
    statement.reset();
    cache.emplace(std::move(key), doc);
    records.push_back({doc, window});
  }
  return records;
}

bool is_rare_trigram_window(const std::unordered_map<std::string_view, std::int64_t>& frequencies,
                            const QueryCharacters& query, std::int64_t limit, std::size_t i) {
  const auto it = frequencies.find(query.window(i));
  // A window cut off by the planning cap is missing from the map and counts as not rare, whatever
  // its real count.
  return it != frequencies.end() && it->second <= limit;
}

namespace {

// max(32, 4·c), saturating at the largest signed 64-bit value.
std::int64_t rarity_limit(std::int64_t rarest) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Comparing before multiplying avoids signed overflow. A count of 5 scales to 20 and is raised
  // to 32; a count of 100 gives 400.
  const std::int64_t scaled = rarest > kMax / 4 ? kMax : rarest * 4;
  return std::max<std::int64_t>(32, scaled);
}

}  // namespace

Result<std::string> plan_trigram_anchor(IndexHandle& index, std::string_view trimmed_query,
                                        TraceRecorder& recorder,
                                        std::optional<SpanHandle> plan_span) {
  const QueryCharacters query(trimmed_query);
  const std::size_t n = query.size();
  std::vector<std::string_view> windows = distinct_query_trigrams(query);
  // The windows are in byte order, so the cut drops the greatest ones by bytes, not the most
  // common.
  if (windows.size() > kMaxPlannedWindows) windows.resize(kMaxPlannedWindows);

  // Prepared for every planned query, windows or not, and never cached: the
  // statement lives for this search only.
  auto statement = TROVEX_TRY(index.connection.prepare("SELECT doc FROM name_frequencies WHERE term=?1"));

  auto& cache = index.name_frequency_cache;
  // Bounded by emptying the whole cache, never by evicting single entries.
  if (!cache.empty() && cache.size() + windows.size() > kNameFrequencyCacheCapacity) cache.clear();
  std::uint64_t hits = 0, misses = 0;
  auto looked_up = lookup_term_frequencies(windows, cache, statement, hits, misses);
  if (!looked_up) return fail(std::move(looked_up).error());
  std::vector<FrequencyRecord> records = std::move(*looked_up);

  std::string anchor;
  if (!records.empty()) {
    std::vector<FrequencyRecord> sorted = records;
    std::sort(sorted.begin(), sorted.end(), [](const FrequencyRecord& a, const FrequencyRecord& b) {
      // Breaking ties by text makes the choice of seed repeatable.
      return a.doc != b.doc ? a.doc < b.doc : a.text < b.text;
    });
    const FrequencyRecord rarest = sorted.front();
    // The seed text came from this query, so the scan for its first occurrence must end.
    std::size_t v = 0;
    while (query.window(v) != rarest.text) ++v;
    std::size_t w = v + 3;
    // With a count of 0 the seed stays at three characters.
    if (rarest.doc > 0) {
      const std::int64_t limit = rarity_limit(rarest.doc);
      std::unordered_map<std::string_view, std::int64_t> frequencies;
      frequencies.reserve(records.size());
      for (const auto& record : records) frequencies.emplace(record.text, record.doc);
      for (;;) {
        // Left before right in every pass.
        std::size_t left = v;
        // Window v - 1 consists of the new character and the first two already covered.
        if (v > 0 && w - v < kMaxAnchorChars && is_rare_trigram_window(frequencies, query, limit, v - 1))
          left = v - 1;
        std::size_t right = w;
        // Window w - 2 ends with the new character. Width is measured from the updated left edge,
        // so a run of 31 that just grew left to 32 can't also grow right.
        if (w < n && w - left < kMaxAnchorChars && is_rare_trigram_window(frequencies, query, limit, w - 2))
          right = w + 1;
        if (left == v && right == w) break;
        v = left;
        w = right;
      }
    }
    anchor = std::string(query.slice(v, w));
  }

  set_span_counter(recorder, plan_span, "frequency_cache_hits", hits);
  set_span_counter(recorder, plan_span, "frequency_cache_misses", misses);
  set_span_counter(recorder, plan_span, "trigram_index", n >= 3 ? 1 : 0);
  return anchor;
}

}  // namespace trovex
