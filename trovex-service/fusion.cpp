/*
 * Merges two ranked hit lists by position rather than by raw score, so rankings with unrelated
 * score scales can be combined. The identifier step has to run on the lexical list before fusion,
 * because it looks only at "content" hits and fusion renames those found on both sides. Fusion
 * gathers the hits by path in a hash table and then sorts them, so the result does not depend on
 * the table's iteration order. Scores are compared through integer keys, which keeps the sort's
 * ordering rules valid even for NaN.
 */
#include "trovex-service/fusion.h"

#include <algorithm>
#include <bit>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/text.h"
#include "trovex-core/search/lexical_search.h"

namespace trovex {

namespace {

constexpr std::uint64_t kMinCandidatePool = 20;

// A smaller class sorts first whatever the score; "filename", "content", "hybrid" and unknown
// kinds all share class 2.
int kind_class(std::string_view kind) {
  if (kind == "exact_filename") return 0;
  if (kind == "exact_identifier") return 1;
  return 2;
}

// Alphanumeric, "-" or "_": a character that continues an identifier.
bool joins_identifier(char32_t c) { return c == '-' || c == '_' || is_alphabetic(c) || is_numeric(c); }

// The scalar that ends just before `end` of valid UTF-8, if any.
std::optional<char32_t> scalar_before(std::string_view text, std::size_t end) {
  if (end == 0) return std::nullopt;
  // Steps back over continuation bytes (10xxxxxx) to the lead byte, so a multi-byte letter before
  // the match is judged whole.
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return next_scalar(text, start);
}

std::optional<char32_t> scalar_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  return next_scalar(text, pos);
}

// The identifier must not be empty, since the search advances by its length. A rejected occurrence
// does not end the search: for "id_1" in "id_12 id_1" the first is followed by "2", while the
// second has a space before it and nothing after it, so it counts.
bool holds_identifier(std::string_view snippet, std::string_view identifier) {
  for (std::size_t at = snippet.find(identifier); at != std::string_view::npos;
       at = snippet.find(identifier, at + identifier.size())) {
    const auto before = scalar_before(snippet, at);
    const auto after = scalar_at(snippet, at + identifier.size());
    if (!(before && joins_identifier(*before)) && !(after && joins_identifier(*after))) return true;
  }
  return false;
}

bool score_is_greater(double a, double b) { return total_order_key(a) > total_order_key(b); }

}  // namespace

std::uint64_t candidate_pool_size(std::uint64_t limit) {
  // Dividing the maximum rather than multiplying the limit first is what avoids overflow. A limit
  // of 3 gives 20, 10 gives 40, and 250 or more gives the maximum.
  if (limit >= kMaxSearchHits / 4) return kMaxSearchHits;
  return std::max(4 * limit, kMinCandidatePool);
}

std::int64_t total_order_key(double value) {
  const auto bits = std::bit_cast<std::int64_t>(value);
  // For negative values a larger magnitude has larger bits, so everything but the sign is flipped
  // to reverse their order. -0.0 becomes -1, just below the 0 of +0.0.
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

std::int32_t total_order_key(float value) {
  const auto bits = std::bit_cast<std::int32_t>(value);
  return bits < 0 ? bits ^ std::numeric_limits<std::int32_t>::max() : bits;
}

void apply_identifier_priority(std::string_view trimmed_query, std::vector<SearchHit>& hits) {
  if (trimmed_query.empty()) return;
  for (std::size_t pos = 0; pos < trimmed_query.size();) {
    const auto scalar = next_scalar(trimmed_query, pos);
    if (!scalar) return;  // not valid UTF-8: nothing to match against
    if (is_white_space(*scalar)) return;
  }
  // An ordinary word without "_" or a digit leaves the hits as they are.
  if (trimmed_query.find_first_of("_0123456789") == std::string_view::npos) return;
  for (SearchHit& hit : hits)
    if (hit.match_kind == "content" && holds_identifier(hit.snippet, trimmed_query)) hit.match_kind = "exact_identifier";
}

bool search_hit_is_less(const SearchHit& a, const SearchHit& b) {
  const int class_a = kind_class(a.match_kind), class_b = kind_class(b.match_kind);
  if (class_a != class_b) return class_a < class_b;
  const auto key_a = total_order_key(a.score), key_b = total_order_key(b.score);
  if (key_a != key_b) return key_a > key_b;
  return a.path < b.path;
}

void sort_search_hits(std::vector<SearchHit>& hits) {
  std::ranges::stable_sort(hits, [](const SearchHit& a, const SearchHit& b) {
    if (total_order_key(a.score) != total_order_key(b.score)) return score_is_greater(a.score, b.score);
    return a.path < b.path;
  });
}

std::vector<SearchHit> fuse_ranked_hits(std::vector<SearchHit> lexical, std::vector<SearchHit> semantic,
                                        std::uint64_t max_hits) {
  std::unordered_map<std::string, SearchHit> table;
  table.reserve(lexical.size() + semantic.size());
  for (std::size_t rank = 0; rank < lexical.size(); ++rank) {
    SearchHit& hit = lexical[rank];
    // The weight lifts a filename hit by a few ranks only: at rank 9 it scores 1.15/70 = 0.01643,
    // still above a content hit at rank 0 with 1/61 = 0.01639, but at rank 10 it falls below.
    const double weight = hit.match_kind == "filename" ? kFilenameFusionWeight : 1.0;
    hit.score = weight / (static_cast<double>(rank) + kFusionRankOffset);
    // The key is copied first because the hit, its path included, is moved into the table.
    std::string path = hit.path;
    table.insert_or_assign(std::move(path), std::move(hit));
  }
  for (std::size_t rank = 0; rank < semantic.size(); ++rank) {
    SearchHit& hit = semantic[rank];
    const double score = 1.0 / (static_cast<double>(rank) + kFusionRankOffset);
    // The lexical hit stays, snippet included, and only gains score. The exact kinds must keep
    // their names here, because the final sort ranks by them.
    if (auto it = table.find(hit.path); it != table.end()) {
      it->second.score += score;
      if (it->second.match_kind == "content") it->second.match_kind = "hybrid";
      continue;
    }
    hit.score = score;
    std::string path = hit.path;
    table.emplace(std::move(path), std::move(hit));
  }

  std::vector<SearchHit> fused;
  fused.reserve(table.size());
  for (auto& [path, hit] : table) fused.push_back(std::move(hit));
  // Paths are unique by now, so the path comparison settles every tie in score. Cutting comes
  // after sorting, so the best hits remain.
  std::ranges::stable_sort(fused, search_hit_is_less);
  if (fused.size() > max_hits) fused.resize(max_hits);
  return fused;
}

std::vector<SearchHit> fuse_ranked_hits_traced(TraceRecorder& recorder, std::string_view name,
                                               std::optional<SpanHandle> parent, std::vector<SearchHit> lexical,
                                               std::vector<SearchHit> semantic, std::uint64_t limit) {
  const auto span = open_trace_span(recorder, name, parent);
  set_span_counter(recorder, span, "lexical_files", lexical.size());
  set_span_counter(recorder, span, "semantic_files", semantic.size());
  auto fused = fuse_ranked_hits(std::move(lexical), std::move(semantic), std::min(limit, kMaxSearchHits));
  close_trace_span(recorder, span);
  return fused;
}

}  // namespace trovex
