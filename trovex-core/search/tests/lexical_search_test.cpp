/*
 * Runs the lexical search on a small index that each test fills itself, and checks the hits, their
 * order, the errors and the recorded spans. A search validates its filters and query, then goes
 * through its lanes in order: exact name, name substring, path substring, content, name terms,
 * media metadata. A later lane gets only the room that earlier ones left under the limit, and
 * source locations are attached at the end. The spans of a trace are read by index, so a test on
 * counters depends on the lane order too.
 */
#include "trovex-core/search/lexical_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "base/platform/fs.h"
#include "base/text.h"
#include "trovex-core/search/folder_filter.h"
#include "trovex-core/search/tests/search_fixture.h"

namespace trovex {
namespace {

using testing::FileRow;
using testing::SearchIndex;

// Both helpers record a failed search with EXPECT and go on with an empty result. A test that
// expects an error calls lexical_search_quiet itself and looks at the Result.
class LexicalSearch : public SearchIndex {
 protected:
  // EXPECT is needed here because ASSERT returns without a value and would not compile in a
  // function that returns hits.
  std::vector<SearchHit> search(std::string_view query, std::uint64_t limit = 20,
                                const SearchFilters& filters = {}) {
    auto hits = lexical_search_unfiltered_or(query, limit, filters);
    EXPECT_TRUE(hits) << hits.error().to_string();
    return hits.value_or(std::vector<SearchHit>{});
  }
  // Passes the filters on unchanged and keeps the Result, so that the caller decides what to do
  // with an error.
  Result<std::vector<SearchHit>> lexical_search_unfiltered_or(std::string_view query, std::uint64_t limit,
                                                              const SearchFilters& filters) {
    return lexical_search_quiet(*index, query, limit, filters);
  }
  // The spans of one traced search.
  std::vector<TraceSpan> trace(std::string_view query, std::uint64_t limit = 20,
                               const SearchFilters& filters = {}) {
    // The last argument asks for a trace. Without it the trace stays empty and the dereference
    // below would have nothing to read.
    auto result = lexical_search_with_metrics(*index, query, limit, filters, true);
    EXPECT_TRUE(result) << result.error().to_string();
    if (!result) return {};
    return *result->second.trace;
  }
};

std::vector<std::string> kinds_and_paths(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& hit : hits) out.push_back(hit.match_kind + " " + hit.path);
  return out;
}

std::vector<std::string> span_names(const std::vector<TraceSpan>& spans) {
  std::vector<std::string> out;
  for (const auto& span : spans) out.push_back(span.name);
  return out;
}

TEST_F(LexicalSearch, ValidatesInOrderBeforeAnyEarlyReturn) {
  // 2^63 is one more than a signed 64-bit integer can hold, so it is the smallest size bound to be
  // refused and k2p63 - 1 the largest to be accepted.
  static constexpr std::uint64_t k2p63 = std::uint64_t{1} << 63;
  // 4100 bytes as written but 4096 once trimmed, so this passes only if the length is measured
  // after trimming. The next string still has 4097 bytes after trimming.
  const std::string at_limit = "  " + std::string(4096, 'a') + " \t";
  const std::string over_limit = " " + std::string(4097, 'a') + " ";
  struct Case {
    const char* name;
    SearchFilters filters;
    std::string query;
    std::uint64_t limit;
    std::string error;  // empty: succeeds with no hits
    std::string cause;
  };
  // Each case starts from default filters and sets only the fields it is about, so no case
  // inherits a bound from another.
  auto filters = [](auto&& set) {
    SearchFilters f;
    set(f);
    return f;
  };
  // Several rows break two rules at once, and the message they expect shows which check comes
  // first: size order, time order, duration order, folder, then the range of the minimum and of
  // the maximum size. A limit of 0 does not spare bad filters from these checks, but it does
  // return before the query length is looked at.
  const Case cases[] = {
      {"size order, limit 0", filters([](auto& f) { f.min_size = 10; f.max_size = 5; }), "x", 0,
       "minimum size exceeds maximum size", ""},
      {"size order first", filters([](auto& f) { f.min_size = 10; f.max_size = 5; f.modified_after_ms = 2; f.modified_before_ms = 1; }),
       "x", 5, "minimum size exceeds maximum size", ""},
      {"time order before duration", filters([](auto& f) { f.modified_after_ms = 2; f.modified_before_ms = 1; f.min_duration_ms = 2; f.max_duration_ms = 1; }),
       "x", 5, "modified-after exceeds modified-before", ""},
      {"duration order before folder", filters([](auto& f) { f.min_duration_ms = 2; f.max_duration_ms = 1; f.folder = "/no/such/folder"; }),
       "x", 5, "Minimum duration exceeds maximum duration", ""},
      {"folder before size range", filters([](auto& f) { f.folder = "/no/such/folder"; f.min_size = k2p63; }),
       "x", 5, "No such file or directory (os error 2)", ""},
      {"minimum beyond range, limit 0", filters([](auto& f) { f.min_size = k2p63; }), "", 0,
       "minimum size exceeds supported range", "number too large to fit in target type"},
      {"minimum before maximum", filters([](auto& f) { f.min_size = k2p63; f.max_size = UINT64_MAX; }), "x", 5,
       "minimum size exceeds supported range", "number too large to fit in target type"},
      {"maximum beyond range", filters([](auto& f) { f.max_size = k2p63; }), "x", 5,
       "maximum size exceeds supported range", "number too large to fit in target type"},
      {"largest sizes accepted", filters([](auto& f) { f.min_size = k2p63 - 1; f.max_size = k2p63 - 1; }), "x", 5, "", ""},
      {"equal bounds accepted", filters([](auto& f) { f.min_size = 5; f.max_size = 5; f.min_duration_ms = 1; f.max_duration_ms = 1; }),
       "x", 5, "", ""},
      {"limit 0 skips the length check", {}, over_limit, 0, "", ""},
      {"blank query", {}, " \t\u3000", 5, "", ""},
      {"4096 bytes after trimming", {}, at_limit, 5, "", ""},
      {"4097 bytes", {}, over_limit, 5, "query exceeds 4096 bytes", ""},
  };
  for (const auto& c : cases) {
    auto result = lexical_search_quiet(*index, c.query, c.limit, c.filters);
    // The index is empty here, so an accepted search can only give an empty list. What these rows
    // test is that no check refuses them.
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().to_string();
      EXPECT_TRUE(result->empty()) << c.name;
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.error) << c.name;
    if (c.cause.empty()) {
      EXPECT_TRUE(result.error().causes().empty()) << c.name;
    } else {
      // Only the range errors carry a cause, the failed integer conversion. The other messages
      // stand alone, and the branch above checks that too.
      ASSERT_EQ(result.error().causes().size(), 1u) << c.name;
      EXPECT_EQ(result.error().causes()[0].message, c.cause) << c.name;
    }
  }
}

TEST_F(LexicalSearch, LanesRunInOrderAndNeverRepeatAFile) {
  // Every name hit also matches in content: the content lane, in either of
  // its forms, must skip them.
  add_file("/d/old-report.pdf", "an old report pdf");
  // Differs from the query only in case and is added second, yet it must come first: the lane
  // decides the order, not the order of insertion.
  add_file("/d/report.PDF", "report pdf");
  // The name itself does not contain the query, only the directory does, so this file must wait
  // for the path lane.
  add_file("/d/report.pdf.d/notes.txt", "notes on the report pdf");
  add_file("/d/minutes.txt", "we read the report pdf twice");
  SearchFilters root;
  // The root folder contains every path, so it excludes nothing, but it still counts as a filter
  // and switches the content lane to its filtered form. Both forms must give the same list.
  root.folder = "/";
  const auto filtered = search("Report.pdf", 20, root);
  const auto hits = search("Report.pdf");
  EXPECT_EQ(kinds_and_paths(filtered), kinds_and_paths(hits));
  EXPECT_EQ(kinds_and_paths(hits), (std::vector<std::string>{
                                       "exact_filename /d/report.PDF",
                                       "filename /d/old-report.pdf",
                                       "path /d/report.pdf.d/notes.txt",
                                       "content /d/minutes.txt",
                                   }));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(hits[i].score, 0.0);
    // Negative zero compares equal to 0.0, so the check above would accept either sign. signbit
    // pins the sign that name and path hits carry.
    EXPECT_TRUE(std::signbit(hits[i].score)) << i;
    EXPECT_EQ(hits[i].snippet, "");
  }
  EXPECT_GT(hits[3].score, 0.0);
  EXPECT_EQ(hits[3].snippet, "we read the report pdf twice");
}

// With a limit of 3 the exact lane finds two files and leaves room for one. Two more names contain
// the query, but the substring lane may return just one of them, and then neither the path lane
// nor any later one is opened, although the last file would match by path.
TEST_F(LexicalSearch, LaterLanesOnlyFillWhatIsMissing) {
  add_file("/a/Notes.txt");
  add_file("/b/notes.TXT");
  add_file("/c/my-notes.txt");
  add_file("/c/more-notes.txt");
  add_file("/notes.txt.d/x");
  const auto spans = trace("notes.txt", 3);
  EXPECT_EQ(span_names(spans), (std::vector<std::string>{
                                   "lexical.search", "lexical.normalization", "lexical.candidate_plan",
                                   "lexical.exact_filename", "lexical.filtered_sql",
                                   "lexical.filename_substring", "lexical.filtered_sql",
                                   "lexical.source_locations"}));
  // Spans 4 and 6 are the SQL steps of the exact lane and of the substring lane: 2 + 1 rows reach
  // the limit of 3.
  EXPECT_EQ(spans[4].counters.at("rows"), 2u);
  EXPECT_EQ(spans[6].counters.at("rows"), 1u);
  EXPECT_EQ(kinds_and_paths(search("notes.txt", 3)),
            (std::vector<std::string>{"exact_filename /a/Notes.txt", "exact_filename /b/notes.TXT",
                                      "filename /c/my-notes.txt"}));
}

// No name or path contains "alpha beta" as one piece, so the first three lanes find nothing and
// the limit stays open for all the others. Each file is then built for one lane: plan.txt has both
// words in its content, alpha-notes.md has one in its directory and one in its name, and
// alpha-notes.txt has both in its media text.
TEST_F(LexicalSearch, TraceOfOneQuery) {
  const auto id = add_file("/docs/alpha-notes.txt");
  add_file("/beta/alpha-notes.md", "nothing here");
  add_file("/w/plan.txt", "alpha and beta together");
  add_passage("/w/plan.txt", "alpha and beta together", "line", 1);
  add_media(id, "/docs/alpha-notes.txt", "alpha beta", 1000);
  const auto spans = trace("alpha beta");
  ASSERT_EQ(span_names(spans),
            (std::vector<std::string>{
                "lexical.search", "lexical.normalization", "lexical.candidate_plan",
                "lexical.exact_filename", "lexical.filtered_sql", "lexical.filename_substring",
                "lexical.filtered_sql", "lexical.path_substring", "lexical.filtered_sql", "lexical.content",
                "lexical.filtered_sql", "lexical.filename_terms", "lexical.filtered_sql",
                "lexical.media_metadata", "lexical.filtered_sql", "lexical.source_locations"}));
  // A parent is the index of a span in the same list. Lanes hang from span 0 and each SQL step
  // from the lane just before it, so span 4 has parent 3 and span 6 has parent 5.
  const std::optional<std::size_t> parents[] = {std::nullopt, 0, 0, 0, 3, 0, 5, 0, 7, 0, 9, 0, 11, 0, 13, 0};
  // Reading parents[i] stays within the array because the ASSERT on the names has already fixed
  // the number of spans at 16.
  for (std::size_t i = 0; i < spans.size(); ++i) EXPECT_EQ(spans[i].parent, parents[i]) << i;
  EXPECT_EQ(spans[1].counters, (SpanCounters{{"query_bytes", 10}}));
  // Ten characters give 10 - 2 = 8 windows, from "alp" to "eta", the ones with the space included.
  // All are distinct and none is cached yet, so each one is a miss.
  EXPECT_EQ(spans[2].counters, (SpanCounters{{"frequency_cache_hits", 0}, {"frequency_cache_misses", 8},
                                             {"trigram_index", 1}}));
  EXPECT_EQ(spans[3].counters, SpanCounters{});
  EXPECT_EQ(spans[10].counters, (SpanCounters{{"filters_active", 0}, {"rows", 1}}));
  EXPECT_EQ(spans[12].counters, (SpanCounters{{"filters_active", 0}, {"rows", 1}}));
  EXPECT_EQ(spans[14].counters, (SpanCounters{{"filters_active", 0}, {"rows", 1}}));
  // All three hits are looked up, but only plan.txt has a passage that matches.
  EXPECT_EQ(spans[15].counters, (SpanCounters{{"files", 3}, {"matched_sources", 1}}));

  // The same search without a trace still fills in the result count; only the spans are left out.
  auto result = lexical_search_with_metrics(*index, "alpha beta", 20, {}, false);
  ASSERT_TRUE(result);
  EXPECT_EQ(kinds_and_paths(result->first),
            (std::vector<std::string>{"content /w/plan.txt", "name_terms /beta/alpha-notes.md",
                                      "media_metadata /docs/alpha-notes.txt"}));
  EXPECT_EQ(result->second.result_count, 3u);
  EXPECT_FALSE(result->second.trace.has_value());
}

TEST_F(LexicalSearch, OneWordRunsNoNameTermsLane) {
  add_file("/x/a.txt", "hello");
  const auto names = span_names(trace("hello"));
  // Looks for the lane by name, because leaving one lane out shifts the index of every span after
  // it.
  EXPECT_EQ(std::count(names.begin(), names.end(), "lexical.filename_terms"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "lexical.media_metadata"), 1);
}

// Fewer than three characters form no trigram, so such a query is matched by scanning names and
// paths. The lane order still holds: a match in the name comes before one in the directory.
TEST_F(LexicalSearch, ShortQueriesScanNamesByCharacters) {
  add_file("/q/xaby.txt");
  add_file("/ab/zz.txt");
  add_file("/q/caf\xC3\xA9\xC3\xA9.txt");
  add_file("/q/x\xC3\xA9\xC3\xA9" "e.txt");
  EXPECT_EQ(kinds_and_paths(search("ab")),
            (std::vector<std::string>{"filename /q/xaby.txt", "path /ab/zz.txt"}));
  // Two characters in four bytes: still the short form.
  const auto spans = trace("\xC3\xA9\xC3\xA9");
  // Span 2 is the candidate plan. Its trigram_index counter is 0 for the scanning form and 1 when
  // the trigram table is used.
  EXPECT_EQ(spans[2].counters.at("trigram_index"), 0u);
  EXPECT_EQ(kinds_and_paths(search("\xC3\xA9\xC3\xA9")),
            (std::vector<std::string>{"filename /q/caf\xC3\xA9\xC3\xA9.txt", "filename /q/x\xC3\xA9\xC3\xA9" "e.txt"}));
  // Three characters go through the trigram table.
  EXPECT_EQ(trace("\xC3\xA9\xC3\xA9" "e")[2].counters.at("trigram_index"), 1u);
  EXPECT_EQ(kinds_and_paths(search("\xC3\xA9\xC3\xA9" "E")),
            (std::vector<std::string>{"filename /q/x\xC3\xA9\xC3\xA9" "e.txt"}));
  // Name matching folds ASCII letters only.
  EXPECT_TRUE(search("\xC3\x89\xC3\x89" "e").empty());
}

TEST_F(LexicalSearch, QuotesStayInsideTheirPhrase) {
  add_file("/q/xa\"bcx.txt", "she said \"hi\" loudly");
  // The query has a quote in the middle of a word. It must reach the name search as a plain
  // character and not end the phrase early.
  EXPECT_EQ(kinds_and_paths(search("a\"bc")), (std::vector<std::string>{"filename /q/xa\"bcx.txt"}));
  // Each word becomes a phrase of its own, with the quotes inside it doubled. The word "hi" with
  // its two quotes thus gets three on each side: one that delimits the phrase and two that stand
  // for the literal quote.
  EXPECT_EQ(fts_query_text("said \"hi\""), "\"said\" AND \"\"\"hi\"\"\"");
  EXPECT_EQ(kinds_and_paths(search("said \"hi\"")), (std::vector<std::string>{"content /q/xa\"bcx.txt"}));
  // A word of punctuation only matches nothing in the full-text lanes.
  EXPECT_TRUE(search("said !!").empty());
}

TEST_F(LexicalSearch, CapsTheLimitAt1000) {
  // One transaction around the inserts spares SQLite a commit for each of the 1005 rows.
  exec("BEGIN");
  for (int i = 0; i < 1005; ++i) add_file("/many/zq" + std::to_string(i) + ".txt");
  exec("COMMIT");
  // 1005 files match, five more than the cap, so the cap alone explains a result of 1000. A limit
  // of 999 is below it and is kept as given.
  EXPECT_EQ(search("zq", 5000).size(), 1000u);
  EXPECT_EQ(search("zq", 1001).size(), 1000u);
  EXPECT_EQ(search("zq", 999).size(), 999u);
}

// Every file has the content "common", so one query finds them all and only the filter decides
// which remain. The directories exist on disk because a folder filter is resolved to its canonical
// path, which fails for a missing folder.
class LexicalFilters : public LexicalSearch {
 protected:
  void SetUp() override {
    LexicalSearch::SetUp();
    // An array and not a string literal, since mkdtemp writes the generated name over the X
    // characters.
    char pattern[] = "/tmp/trovex-search-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // The temporary directory may itself be reached through a link. The indexed paths must start
    // with the canonical form, or the folder prefix would never match them.
    tmp = *platform::canonicalize(pattern);
    std::filesystem::create_directories(tmp / "real");
    // Shares its first letters with "real". A folder filter that compared prefixes without the
    // closing slash would let b.txt through.
    std::filesystem::create_directories(tmp / "real-other");
    std::filesystem::create_directory_symlink(tmp / "real", tmp / "link");
    const std::string root = path_to_text(tmp);
    auto add = [&](std::string path, std::int64_t size, std::int64_t mtime_ms) {
      FileRow row;
      row.path = root + path;
      row.content = "common";
      row.size = size;
      // Puts the time one nanosecond short of the next millisecond. An upper bound of 3000 must
      // still include 3,000,999,999 ns, so the filter has to treat its bounds as whole
      // milliseconds.
      row.mtime_ns = mtime_ms * 1'000'000 + 999'999;
      return add_file(row);
    };
    add("/real/a.TXT", 100, 1000);
    add("/real/Makefile", 200, 2000);
    add("/real-other/b.txt", 300, 3000);
    const auto video = add("/c.mp4", 400, 4000);
    add("/d.cpp", 500, 5000);
    // The only file with a duration. Any duration bound, even a maximum, drops the files that have
    // none.
    add_media(video, root + "/c.mp4", "clip", 60'000);
  }
  void TearDown() override { std::filesystem::remove_all(tmp); }

  // Sorting makes the comparison independent of rank. The order is by bytes, so capitals come
  // first and "Makefile" stands before "a.TXT".
  std::vector<std::string> names(const SearchFilters& filters) {
    std::vector<std::string> out;
    for (const auto& hit : search("common", 20, filters)) out.push_back(hit.filename);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::filesystem::path tmp;
};

TEST_F(LexicalFilters, EachFilterNarrowsTheContentLane) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* name;
    SearchFilters filters;
    Names expected;
  };
  auto f = [](auto&& set) {
    SearchFilters filters;
    set(filters);
    return filters;
  };
  // An empty extension, or one made of dots only, is a filter in its own right: it selects files
  // without an extension and does not mean "any". Bounds include their end values, so 200 to 300
  // keeps both the 200 and the 300 byte file.
  const Case cases[] = {
      {"none", {}, {"Makefile", "a.TXT", "b.txt", "c.mp4", "d.cpp"}},
      {"folder through a link, trailing slash", f([this](auto& s) { s.folder = tmp / "link/"; }), {"Makefile", "a.TXT"}},
      {"folder", f([this](auto& s) { s.folder = tmp / "real"; }), {"Makefile", "a.TXT"}},
      {"root folder", f([](auto& s) { s.folder = "/"; }), {"Makefile", "a.TXT", "b.txt", "c.mp4", "d.cpp"}},
      {"extension with dots and capitals", f([](auto& s) { s.extension = "..TXT"; }), {"a.TXT", "b.txt"}},
      {"extension without dot", f([](auto& s) { s.extension = "mp4"; }), {"c.mp4"}},
      {"empty extension from a dot", f([](auto& s) { s.extension = "."; }), {"Makefile"}},
      {"empty extension", f([](auto& s) { s.extension = ""; }), {"Makefile"}},
      {"size bounds inclusive", f([](auto& s) { s.min_size = 200; s.max_size = 300; }), {"Makefile", "b.txt"}},
      {"time bounds in whole milliseconds", f([](auto& s) { s.modified_after_ms = 2000; s.modified_before_ms = 3000; }),
       {"Makefile", "b.txt"}},
      {"minimum duration needs media", f([](auto& s) { s.min_duration_ms = 60'000; }), {"c.mp4"}},
      {"maximum duration needs media", f([](auto& s) { s.max_duration_ms = 60'000; }), {"c.mp4"}},
      {"duration above every file", f([](auto& s) { s.min_duration_ms = 60'001; }), {}},
      {"code only", f([](auto& s) { s.code_only = true; }), {"Makefile", "d.cpp"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(c.filters), c.expected) << c.name;
}

TEST_F(LexicalFilters, AnyFilterSwitchesTheContentForm) {
  SearchFilters code_only;
  code_only.code_only = true;
  for (const auto& [filters, active] : {std::pair{SearchFilters{}, 0u}, std::pair{code_only, 1u}}) {
    const auto spans = trace("common", 20, filters);
    const auto content = std::find_if(spans.begin(), spans.end(),
                                      [](const TraceSpan& s) { return s.name == "lexical.content"; });
    ASSERT_NE(content, spans.end());
    // The span right after the content lane is its SQL step, which carries the counter. The ASSERT
    // above has to come first, as there is nothing to read when the lane is not found.
    EXPECT_EQ(content[1].counters.at("filters_active"), active);
  }
}

// The closing slash keeps "/usr" from matching a sibling such as "/usr2". The root already ends in
// one and must not become "//".
TEST(FolderFilterPrefix, CanonicalWithOneTrailingSlash) {
  EXPECT_EQ(*folder_filter_prefix("/"), "/");
  EXPECT_EQ(*folder_filter_prefix("/usr/"), *folder_filter_prefix("/usr"));
  EXPECT_EQ(*folder_filter_prefix("/usr/../usr//"), path_to_text(*platform::canonicalize("/usr")) + "/");
  const auto missing = folder_filter_prefix("/no/such/folder");
  ASSERT_FALSE(missing);
  // The system error code survives in the error, so a caller can tell a missing folder from other
  // failures.
  EXPECT_EQ(missing.error().io_code(), ENOENT);
}

TEST(NormalizeExtensionFilter, LeadingDotsGoAsciiLowered) {
  // Only leading dots are removed: "t.Gz" keeps the one inside and becomes "t.gz".
  const std::pair<const char*, const char*> cases[] = {
      {".TXT", "txt"}, {"..Txt", "txt"}, {"pdf", "pdf"}, {".", ""}, {"", ""}, {"t.Gz", "t.gz"},
      {"\xC3\x89", "\xC3\x89"},  // only ASCII letters change
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(normalize_extension_filter(input), expected) << input;
}

TEST_F(LexicalSearch, BestPassageSetsSourceAndExcerpt) {
  add_file("/p/guide.txt", "intro\nkiwi once\nkiwi kiwi kiwi");
  add_passage("/p/guide.txt", "intro", "line", 1);
  add_passage("/p/guide.txt", "kiwi once", "line", 2);
  add_passage("/p/guide.txt", "kiwi kiwi kiwi", "line", 3);
  add_file("/p/kiwi.pdf");
  // The largest value of an unsigned 32-bit number, still accepted as a position.
  add_passage("/p/kiwi.pdf", "a kiwi page", "page", 4294967295);
  add_file("/p/kiwi-notes.txt");  // a name hit without any passage
  const auto hits = search("kiwi");
  ASSERT_EQ(kinds_and_paths(hits),
            (std::vector<std::string>{"filename /p/kiwi.pdf", "filename /p/kiwi-notes.txt", "content /p/guide.txt"}));
  EXPECT_EQ(hits[0].source, (SourceLocation{"page", 4294967295u}));
  EXPECT_EQ(hits[0].snippet, "a kiwi page");
  EXPECT_EQ(hits[1].source, std::nullopt);
  EXPECT_EQ(hits[1].snippet, "");
  EXPECT_EQ(hits[2].source, (SourceLocation{"line", 3}));
  EXPECT_EQ(hits[2].snippet, "kiwi kiwi kiwi");

  add_file("/p/kiwi.docx");
  // One more than 32 bits can hold. The whole search fails instead of returning a position cut
  // down to 0.
  add_passage("/p/kiwi.docx", "kiwi", "paragraph", 4294967296);
  const auto too_large = lexical_search_quiet(*index, "kiwi", 20, {});
  ASSERT_FALSE(too_large);
  EXPECT_TRUE(too_large.error().causes().empty());
}

TEST_F(LexicalSearch, ExtractionErrorTravelsWithTheHit) {
  FileRow row;
  row.path = "/e/broken.pdf";
  row.extraction_error = "PDF is encrypted";
  add_file(row);
  const auto hits = search("broken.pdf");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].extraction_error, "PDF is encrypted");
}

TEST_F(LexicalSearch, DatabaseErrorsFailTheWholeSearch) {
  add_file("/x/alpha.txt", "alpha");
  // alpha.txt matches by name, which does not need this table. The search must still report the
  // error and not pass off a partial list as complete.
  exec("DROP TABLE passage_search");
  const auto result = lexical_search_quiet(*index, "alpha", 20, {});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().has_kind(ErrorKind::kSqlite));
}

}  // namespace
}  // namespace trovex
