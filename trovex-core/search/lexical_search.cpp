/*
 * Answers a text query by running a series of SQL statements, called lanes, from exact filename to
 * media tags, and collects hits in lane order until the limit is reached. lexical_search validates
 * the filters, plans the anchor and builds the lanes, then runs each one with the ids found so far
 * excluded, so a file is listed once, under the first lane that finds it. Afterwards one pass
 * attaches the best passage of each file, and another fills snippets for full-text hits that got
 * none. The lanes share one parameter numbering, so the filter text, the lane conditions and
 * bind_lane must change together.
 */
#include "trovex-core/search/lexical_search.h"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>

#include "base/sqlite.h"
#include "base/numeric.h"
#include "base/text.h"
#include "trovex-core/database/code_files.h"
#include "trovex-core/search/anchor_planning.h"
#include "trovex-core/search/folder_filter.h"

namespace trovex {

namespace {


// The filters as they are bound: ?3 to ?8, ?10 and ?11.
struct BoundFilters {
  // Holds the output of folder_filter_prefix, which filter_text compares with the leading
  // characters of the stored path.
  std::optional<std::string> folder;
  std::optional<std::string> extension;
  std::optional<std::int64_t> min_size;
  std::optional<std::int64_t> max_size;
  std::optional<std::int64_t> modified_after_ms;
  std::optional<std::int64_t> modified_before_ms;
  std::optional<std::int64_t> min_duration_ms;
  std::optional<std::int64_t> max_duration_ms;
};

// Decides whether the content lane may use content_statement, which applies no filters at all. A
// filter missing from this list would therefore be silently ignored by that lane. Presence counts
// rather than value, so a minimum size of 0 is active.
bool filters_active(const SearchFilters& f) {
  return f.folder || f.code_only || f.extension || f.min_size || f.max_size || f.min_duration_ms ||
         f.max_duration_ms || f.modified_after_ms || f.modified_before_ms;
}

Result<std::int64_t> checked_size(std::uint64_t value, const char* message) {
  // Sizes arrive unsigned, while SQLite integers are signed 64-bit, so a value above that range
  // has to be turned into an error.
  return with_context(to_int64(value), message);
}

// Steps 2 to 7 of the validation, in their order.
Result<BoundFilters> validate_filters(const SearchFilters& filters) {
  // The three range checks come before the folder is resolved, so a contradictory range is
  // reported without touching the file system. Equal bounds are accepted.
  if (filters.min_size && filters.max_size && *filters.min_size > *filters.max_size)
    return fail("minimum size exceeds maximum size");
  if (filters.modified_after_ms && filters.modified_before_ms &&
      *filters.modified_after_ms > *filters.modified_before_ms)
    return fail("modified-after exceeds modified-before");
  if (filters.min_duration_ms && filters.max_duration_ms &&
      *filters.min_duration_ms > *filters.max_duration_ms)
    return fail("Minimum duration exceeds maximum duration");
  BoundFilters bound;
  if (filters.folder) bound.folder = TROVEX_TRY(folder_filter_prefix(*filters.folder));
  if (filters.extension) bound.extension = normalize_extension_filter(*filters.extension);
  if (filters.min_size) bound.min_size = TROVEX_TRY(checked_size(*filters.min_size, "minimum size exceeds supported range"));
  if (filters.max_size) bound.max_size = TROVEX_TRY(checked_size(*filters.max_size, "maximum size exceeds supported range"));
  bound.modified_after_ms = filters.modified_after_ms;
  bound.modified_before_ms = filters.modified_before_ms;
  bound.min_duration_ms = filters.min_duration_ms;
  bound.max_duration_ms = filters.max_duration_ms;
  return bound;
}

// Splits at Unicode white space and returns views into the given text, so the text must outlive
// the words. Runs of spaces produce no empty words: "  ab  c" gives "ab" and "c".
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0, word_start = std::string_view::npos;
  while (pos < text.size()) {
    // next_scalar moves pos past the character, so its start is kept here; a word must end before
    // the space, not after it.
    const std::size_t at = pos;
    const auto scalar = next_scalar(text, pos);
    // Stepping over an undecodable byte keeps the loop advancing. Such a byte isn't a space, so it
    // stays part of its word.
    if (!scalar) ++pos;
    const bool space = scalar && is_white_space(*scalar);
    if (space && word_start != std::string_view::npos) {
      words.push_back(text.substr(word_start, at - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

// Writes an FTS5 string literal, in which an inner quote is doubled: a"b becomes "a""b". Inside
// the quotes, words such as AND or NOT and characters such as * lose their meaning as query
// syntax.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

std::string filter_text(bool code_only) {
  // Each condition passes every row when its parameter is NULL, so one text serves all
  // combinations of filters. The folder is compared through substr rather than LIKE, so "%" and
  // "_" in a folder name have no special meaning. A file without a media_metadata row is dropped
  // as soon as either duration bound is set.
  std::string text =
      " AND (?3 IS NULL OR substr(f.path,1,length(?3))=?3)\n"
      "        AND (?4 IS NULL OR f.extension=?4)\n"
      "        AND (?5 IS NULL OR f.size>=?5) AND (?6 IS NULL OR f.size<=?6)\n"
      "        AND (?7 IS NULL OR f.mtime/1000000>=?7) AND (?8 IS NULL OR f.mtime/1000000<=?8)\n"
      "        AND (?10 IS NULL OR EXISTS(SELECT 1 FROM media_metadata m WHERE m.file_id=f.id AND m.duration_ms>=?10))\n"
      "        AND (?11 IS NULL OR EXISTS(SELECT 1 FROM media_metadata m WHERE m.file_id=f.id AND m.duration_ms<=?11))";
  // This filter has no parameter of its own; it is switched by being in the text or not.
  if (code_only) {
    text += " AND ";
    text += code_file_sql_filter();
  }
  return text;
}

// The parts of one lane's statement. The views refer to string literals, while text is owned
// because it is built from the query; it is bound as ?1.
struct LexicalLane {
  std::string_view from;
  std::string_view where;
  std::string text;
  std::string_view match_kind;
  std::string_view order;
};

struct LaneExpressions {
  std::string_view snippet;
  std::string_view relevance;
  std::string_view span;
};

// Name and path lanes select a constant relevance, so their order comes from the id alone, while
// the full-text lanes select the FTS5 rank. An unlisted kind falls through to the media values, so
// a new lane needs its own branch.
LaneExpressions lane_expressions(std::string_view match_kind) {
  if (match_kind == "exact_filename") return {"''", "0.0", "lexical.exact_filename"};
  if (match_kind == "filename") return {"''", "0.0", "lexical.filename_substring"};
  if (match_kind == "path") return {"''", "0.0", "lexical.path_substring"};
  // The FTS lanes' snippets are filled in after the best passages.
  if (match_kind == "content") return {"''", "rank", "lexical.content"};
  if (match_kind == "name_terms") return {"''", "rank", "lexical.filename_terms"};
  return {"''", "rank", "lexical.media_metadata"};
}

// The order of the lanes is their precedence, because lexical_search fills the result from the
// first lane onward. The filename and path conditions also rule out what an earlier lane matches,
// so a filename hit isn't repeated as a path hit.
std::vector<LexicalLane> build_lanes(std::string_view trimmed, const std::string& fts_text,
                                     std::string_view anchor, std::size_t word_count,
                                     std::size_t char_count) {
  constexpr std::string_view kNamesJoin = "names CROSS JOIN files f ON f.id=names.rowid";
  // A trigram index can't find a text shorter than three characters, so such queries scan the
  // files table with instr instead.
  const bool short_form = char_count < 3;
  std::vector<LexicalLane> lanes;
  lanes.push_back({"files f", "lower(f.filename)=lower(?1)", std::string(trimmed), "exact_filename", "f.id"});
  if (short_form) {
    lanes.push_back({"files f", "instr(lower(f.filename),lower(?1))>0 AND lower(f.filename)!=lower(?2)",
                     std::string(trimmed), "filename", "f.id"});
    lanes.push_back({"files f", "instr(lower(f.path),lower(?1))>0 AND instr(lower(f.filename),lower(?2))=0",
                     std::string(trimmed), "path", "f.id"});
  } else {
    // The anchor only narrows the candidates. The instr condition on ?2 then confirms that the
    // whole query occurs, so a name containing the anchor alone is rejected.
    const std::string quoted_anchor = quoted(anchor);
    // SQLite doesn't reorder the tables of a CROSS JOIN, so the full-text match runs first and
    // files is looked up by id for each match.
    lanes.push_back({kNamesJoin,
                     "names MATCH ?1 AND instr(lower(f.filename),lower(?2))>0 AND lower(f.filename)!=lower(?2)",
                     "filename:(" + quoted_anchor + ")", "filename", "names.rowid"});
    lanes.push_back({kNamesJoin,
                     "names MATCH ?1 AND instr(lower(f.path),lower(?2))>0 AND instr(lower(f.filename),lower(?2))=0",
                     "path:(" + quoted_anchor + ")", "path", "names.rowid"});
  }
  // The file id breaks ties in rank, which keeps both the order and the cut at the limit
  // repeatable.
  lanes.push_back({"content_search CROSS JOIN files f ON f.id=content_search.rowid", "content_search MATCH ?1",
                   fts_text, "content", "rank,f.id"});
  // The bm25 weights apply to the columns of search in order, so a match in the first column
  // counts most.
  if (word_count >= 2)
    lanes.push_back({"search CROSS JOIN files f ON f.id=search.rowid",
                     "search MATCH ?1 AND rank MATCH 'bm25(8.0,2.0,1.0)'", fts_text, "name_terms", "rank,f.id"});
  lanes.push_back({"media_tags CROSS JOIN files f ON f.id=media_tags.rowid", "media_tags MATCH ?1", fts_text,
                   "media_metadata", "rank,f.id"});
  return lanes;
}

// Ids 4 and 9 with column f.id give " AND f.id NOT IN (4,9)". Writing the integers into the text
// leaves the parameter numbers unchanged however many hits there are, and an empty list adds
// nothing, which keeps the first lane's statement valid.
std::string exclusion_text(const std::vector<std::int64_t>& ids, std::string_view column) {
  if (ids.empty()) return {};
  std::string text = " AND ";
  text += column;
  text += " NOT IN (";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) text += ',';
    text += std::to_string(ids[i]);
  }
  text += ')';
  return text;
}

// lexical_search reads the six result columns by position, so their order here must stay the same
// as in content_statement. The lane's condition comes first after WHERE because the filter and
// exclusion texts begin with AND.
std::string general_statement(const LexicalLane& lane, const LaneExpressions& expr,
                              const std::string& filters, const std::string& exclusion) {
  std::string sql = "SELECT f.id,f.path,f.filename,";
  sql += expr.snippet;
  sql += ',';
  sql += expr.relevance;
  sql += ",f.extraction_error FROM ";
  sql += lane.from;
  sql += "\n       WHERE ";
  sql += lane.where;
  sql += ' ';
  sql += filters;
  sql += ' ';
  sql += exclusion;
  sql += " ORDER BY ";
  sql += lane.order;
  sql += " LIMIT ?9";
  return sql;
}

// Without filters the content lane ranks and limits inside the materialised
// CTE before any join, so a very common word costs the limit, not every match.
std::string content_statement(const std::string& exclusion) {
  std::string sql =
      "WITH hits AS MATERIALIZED (\n"
      "       SELECT rowid AS id,rank AS relevance FROM content_search\n"
      "       WHERE content_search MATCH ?1 ";
  // The exclusion has to act before the LIMIT inside the CTE. Applied after it, with 10 rows
  // wanted and 3 of the top 10 already found, only 7 would remain.
  sql += exclusion;
  // The outer ORDER BY is needed as well, since the order inside a CTE isn't guaranteed to survive
  // the join.
  sql +=
      "\n       ORDER BY rank,rowid LIMIT ?9)\n"
      "       SELECT f.id,f.path,f.filename,'',hits.relevance,f.extraction_error\n"
      "       FROM hits CROSS JOIN files f ON f.id=hits.id ORDER BY hits.relevance,f.id";
  return sql;
}

Status bind_lane(sql::Statement& statement, const std::string& sql, const LexicalLane& lane,
                 std::string_view trimmed, const BoundFilters& bound, std::int64_t missing) {
  TROVEX_TRY(statement.bind(1, lane.text));
  // In the longer name and path lanes ?1 holds an FTS expression, so the plain query is bound
  // separately for the instr and equality tests.
  TROVEX_TRY(statement.bind(2, trimmed));
  TROVEX_TRY(statement.bind(3, bound.folder));
  TROVEX_TRY(statement.bind(4, bound.extension));
  TROVEX_TRY(statement.bind(5, bound.min_size));
  TROVEX_TRY(statement.bind(6, bound.max_size));
  TROVEX_TRY(statement.bind(7, bound.modified_after_ms));
  TROVEX_TRY(statement.bind(8, bound.modified_before_ms));
  TROVEX_TRY(statement.bind(9, missing));
  // The unfiltered content statement has ?9 as its highest parameter, and SQLite rejects a bind
  // beyond the highest number. The unused numbers below it can still be bound, so only these two
  // need the test.
  if (sql.find("?10") != std::string::npos) {
    TROVEX_TRY(statement.bind(10, bound.min_duration_ms));
    TROVEX_TRY(statement.bind(11, bound.max_duration_ms));
  }
  return {};
}

// numbered_placeholders(2, 3) gives "?2,?3,?4". A count of 0 gives an empty string.
std::string numbered_placeholders(int first, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) text += ',';
    text += '?';
    text += std::to_string(first + static_cast<int>(i));
  }
  return text;
}

// One pass over the passages that match ?1 ranks those of the hit files by
// BM25, best first, ties by passage id, and keeps the first of each file; the
// excerpt is computed for that passage only. The pass is a single FTS5 scan so
// that BM25 ranks against the whole table's statistics, which FTS5 gathers
// once per scan; the rowid range narrows it to the span of the hit files'
// passages, and the unary "+" keeps SQLite from handing the id list to FTS5,
// which would start one scan, with its statistics, per listed passage.
std::string best_passage_statement(std::size_t files) {
  const std::string paths = numbered_placeholders(2, files);
  // With listed passages 10 and 500, the scan covers rowids 10 to 500 and the IN test then drops
  // the unlisted ones between them. If nothing is listed, min and max are NULL and no row passes.
  // The last SELECT repeats the MATCH because snippet() needs a full-text query on the table it
  // reads. Lower bm25 values are better, hence the ascending order.
  return "WITH listed AS MATERIALIZED (SELECT id FROM passages WHERE file_path IN (" + paths +
         ")),\n"
         "       matches AS MATERIALIZED (\n"
         "       SELECT p.file_path,p.kind,p.number,p.id,bm25(passage_search) AS relevance\n"
         "       FROM passage_search CROSS JOIN passages p ON p.id=passage_search.rowid\n"
         "       WHERE passage_search MATCH ?1\n"
         "       AND passage_search.rowid>=(SELECT min(id) FROM listed)\n"
         "       AND passage_search.rowid<=(SELECT max(id) FROM listed)\n"
         "       AND +passage_search.rowid IN (SELECT id FROM listed)),\n"
         "       best AS MATERIALIZED (\n"
         "       SELECT file_path,kind,number,id FROM (\n"
         "       SELECT *,row_number() OVER(PARTITION BY file_path ORDER BY relevance,id) AS ordinal FROM matches)\n"
         "       WHERE ordinal=1)\n"
         "       SELECT best.file_path,best.kind,best.number,snippet(passage_search,0,'','',' … ',24)\n"
         "       FROM best CROSS JOIN passage_search ON passage_search.rowid=best.id\n"
         "       WHERE passage_search MATCH ?1";
}

// Attaches each hit file's best matching passage: its location and excerpt.
Status attach_best_passages(IndexHandle& index, std::vector<SearchHit>& hits,
                            const std::string& fts_text, std::size_t& matched) {
  auto statement = TROVEX_TRY(index.connection.prepare(best_passage_statement(hits.size())));
  TROVEX_TRY(statement.bind(1, fts_text));
  // Parameter 1 is the query text, so hit 0 binds to ?2, in step with the placeholders made from
  // number 2 onward.
  for (std::size_t i = 0; i < hits.size(); ++i)
    TROVEX_TRY(statement.bind(static_cast<int>(i + 2), hits[i].path));
  struct Best {
    SourceLocation source;
    std::string excerpt;
  };
  std::unordered_map<std::string, Best> best;
  while (TROVEX_TRY(statement.step())) {
    const std::int64_t number = statement.column_int64(2);
    // The number is narrowed to 32 bits below; a value that doesn't fit fails the whole search
    // instead of wrapping to a wrong location.
    if (number < 0 || number > std::numeric_limits<std::uint32_t>::max())
      return failf("passage number {} out of range", number);
    // The texts are copied into owned strings because SQLite's column memory is valid only until
    // the next step.
    best.insert_or_assign(std::string(statement.column_text(0)),
                          Best{{std::string(statement.column_text(1)), static_cast<std::uint32_t>(number)},
                               std::string(statement.column_text(3))});
  }
  // Hits from every lane are eligible, so a file found by name also gets a location when its
  // passages match. A file without a matching passage keeps its source unset, which is what
  // attach_lane_snippets looks for.
  for (auto& hit : hits) {
    const auto it = best.find(hit.path);
    if (it == best.end()) continue;
    hit.source = it->second.source;
    hit.snippet = std::move(it->second.excerpt);
  }
  matched = best.size();
  return {};
}

// The FTS lanes leave their snippet out: it costs a pass over the whole
// column text of every row, and a best passage's excerpt replaces it for most
// hits. It is computed here only for the hits that kept no source.
Status attach_lane_snippets(IndexHandle& index, std::vector<SearchHit>& hits,
                            const std::vector<std::int64_t>& hit_ids, const std::string& fts_text) {
  struct Table {
    std::string_view match_kind;
    std::string_view name;
    std::string_view snippet;
  };
  // The kinds must equal those set in build_lanes, or the hits keep an empty snippet. The number
  // inside snippet() selects the column to excerpt, which is the third one for search.
  static constexpr Table kTables[] = {
      {"content", "content_search", "snippet(content_search,0,'','',' … ',24)"},
      {"name_terms", "search", "snippet(search,2,'','',' … ',24)"},
      {"media_metadata", "media_tags", "snippet(media_tags,0,'','',' … ',24)"},
  };
  for (const Table& table : kTables) {
    // Holds positions in hits, not ids. The same position in hit_ids gives the file id, which the
    // lanes join to the rowid of these tables.
    std::vector<std::size_t> wanted;
    for (std::size_t i = 0; i < hits.size(); ++i)
      if (hits[i].match_kind == table.match_kind && !hits[i].source) wanted.push_back(i);
    if (wanted.empty()) continue;
    std::string sql = "SELECT rowid,";
    sql += table.snippet;
    sql += " FROM ";
    sql += table.name;
    sql += " WHERE ";
    sql += table.name;
    sql += " MATCH ?1 AND rowid IN (";
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      if (i) sql += ',';
      sql += std::to_string(hit_ids[wanted[i]]);
    }
    sql += ')';
    auto statement = TROVEX_TRY(index.connection.prepare(sql));
    TROVEX_TRY(statement.bind(1, fts_text));
    // The statement has no ORDER BY, so rows are matched back to their hits by rowid rather than
    // by arrival order.
    std::unordered_map<std::int64_t, std::string> snippets;
    while (TROVEX_TRY(statement.step()))
      snippets.insert_or_assign(statement.column_int64(0), std::string(statement.column_text(1)));
    for (const std::size_t i : wanted)
      if (const auto it = snippets.find(hit_ids[i]); it != snippets.end()) hits[i].snippet = std::move(it->second);
  }
  return {};
}

}  // namespace

// Every word must occur, in any order: the query red "fox becomes "red" AND """fox". Blank input
// gives an empty string, which lexical_search avoids by returning early.
std::string fts_query_text(std::string_view trimmed_query) {
  std::string text;
  for (const auto word : split_words(trimmed_query)) {
    if (!text.empty()) text += " AND ";
    append_quoted(text, word);
  }
  return text;
}

Result<std::vector<SearchHit>> lexical_search(IndexHandle& index, std::string_view query,
                                              std::uint64_t limit, const SearchFilters& filters,
                                              TraceRecorder& recorder,
                                              std::optional<SpanHandle> parent) {
  const auto normalization = open_trace_span(recorder, "lexical.normalization", parent);
  // Validation precedes the check for an empty query or zero limit, so a bad filter is an error
  // even when there is nothing to search.
  const BoundFilters bound = TROVEX_TRY(validate_filters(filters));
  const std::string_view trimmed = trim_white_space(query);
  if (limit == 0 || trimmed.empty()) return std::vector<SearchHit>{};
  // The limit counts bytes after trimming, so surrounding white space doesn't use it up, but a
  // non-ASCII character takes several.
  if (trimmed.size() > kMaxQueryBytes) return fail("query exceeds 4096 bytes");
  const std::vector<std::string_view> words = split_words(trimmed);
  const std::string fts_text = fts_query_text(trimmed);
  set_span_counter(recorder, normalization, "query_bytes", trimmed.size());
  close_trace_span(recorder, normalization);

  const auto plan = open_trace_span(recorder, "lexical.candidate_plan", parent);
  const std::uint64_t capped = std::min(limit, kMaxSearchHits);
  const std::string filters_sql = filter_text(filters.code_only);
  const bool active = filters_active(filters);
  const std::string anchor = TROVEX_TRY(plan_trigram_anchor(index, trimmed, recorder, plan));
  // Words are counted for the name_terms lane, and scalar values rather than bytes decide between
  // the short and trigram forms: two accented letters may take four bytes yet are still a short
  // query.
  const std::vector<LexicalLane> lanes =
      build_lanes(trimmed, fts_text, anchor, words.size(), QueryCharacters(trimmed).size());
  close_trace_span(recorder, plan);

  std::vector<SearchHit> hits;
  std::vector<std::int64_t> hit_ids;
  for (const LexicalLane& lane : lanes) {
    // Each lane is limited to what is still missing, for example 14 rows when 6 of 20 are found.
    // The count therefore can't pass the cap, and testing for equality is enough.
    if (hits.size() == capped) break;
    const LaneExpressions expr = lane_expressions(lane.match_kind);
    const auto lane_span = open_trace_span(recorder, expr.span, parent);
    // The compact content statement is chosen only when no filter is active. Its exclusion names
    // rowid, because files isn't joined yet at that point and f.id would be unknown.
    const std::string sql = lane.match_kind == "content" && !active
                                ? content_statement(exclusion_text(hit_ids, "rowid"))
                                : general_statement(lane, expr, filters_sql, exclusion_text(hit_ids, "f.id"));
    const auto sql_span = open_trace_span(recorder, "lexical.filtered_sql", lane_span);
    set_span_counter(recorder, sql_span, "filters_active", active ? 1 : 0);
    auto statement = TROVEX_TRY(index.connection.prepare(sql));
    TROVEX_TRY(bind_lane(statement, sql, lane, trimmed, bound, static_cast<std::int64_t>(capped - hits.size())));
    std::uint64_t rows = 0;
    while (TROVEX_TRY(statement.step())) {
      ++rows;
      SearchHit hit;
      hit.path = statement.column_text(1);
      hit.filename = statement.column_text(2);
      hit.snippet = statement.column_text(3);
      // FTS5 ranks are lower for better matches, so negating turns a rank of -3.2 into a score of
      // 3.2. The result stays in lane order, so scores don't decrease steadily across the whole
      // list.
      hit.score = -statement.column_double(4);
      hit.match_kind = lane.match_kind;
      hit.extraction_error = statement.column_optional_text(5);
      // The id and the hit are appended together, so hit_ids[i] belongs to hits[i]. The exclusions
      // of later lanes and the snippet pass depend on this pairing.
      hit_ids.push_back(statement.column_int64(0));
      hits.push_back(std::move(hit));
    }
    set_span_counter(recorder, sql_span, "rows", rows);
    close_trace_span(recorder, sql_span);
    close_trace_span(recorder, lane_span);
  }

  if (hits.empty()) return hits;
  const auto sources = open_trace_span(recorder, "lexical.source_locations", parent);
  std::size_t matched = 0;
  // Passages must be attached first, because the snippet pass selects its hits by their missing
  // source.
  TROVEX_TRY(attach_best_passages(index, hits, fts_text, matched));
  TROVEX_TRY(attach_lane_snippets(index, hits, hit_ids, fts_text));
  close_trace_span(recorder, sources, {{"files", hits.size()}, {"matched_sources", matched}});
  return hits;
}

Result<std::vector<SearchHit>> lexical_search_traced(IndexHandle& index, std::string_view query,
                                                     std::uint64_t limit,
                                                     const SearchFilters& filters,
                                                     TraceRecorder& recorder,
                                                     std::optional<SpanHandle> parent) {
  const auto span = open_trace_span(recorder, "lexical.search", parent);
  // The result is kept in a variable so that the span closes after a failed search as well as a
  // successful one.
  auto result = lexical_search(index, query, limit, filters, recorder, span);
  close_trace_span(recorder, span);
  return result;
}

Result<std::pair<std::vector<SearchHit>, SearchMetrics>> lexical_search_with_metrics(
    IndexHandle& index, std::string_view query, std::uint64_t limit, const SearchFilters& filters,
    bool trace) {
  auto recorder = new_trace_recorder(trace);
  const auto span = open_trace_span(recorder, "lexical.search", std::nullopt);
  auto hits = lexical_search(index, query, limit, filters, recorder, span);
  // Closing comes before the error check, so both outcomes end the span.
  close_trace_span(recorder, span);
  if (!hits) return fail(std::move(hits).error());
  // The count is read before the vector is moved into the pair.
  const std::uint64_t count = hits->size();
  return std::pair{std::move(*hits), finish_trace_recorder(std::move(recorder), count)};
}

Result<std::vector<SearchHit>> lexical_search_quiet(IndexHandle& index, std::string_view query,
                                                    std::uint64_t limit,
                                                    const SearchFilters& filters) {
  // The recorder is local and is dropped on return, so callers get hits without metrics.
  auto recorder = new_trace_recorder(false);
  return lexical_search_traced(index, query, limit, filters, recorder, std::nullopt);
}

Result<std::vector<SearchHit>> lexical_search_unfiltered(IndexHandle& index,
                                                         std::string_view query,
                                                         std::uint64_t limit) {
  return lexical_search_quiet(index, query, limit, SearchFilters{});
}

}  // namespace trovex
