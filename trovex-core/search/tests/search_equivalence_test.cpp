// The lexical search against its reference (every lane and the best-passage
// step as one plain statement each) over a generated corpus: same hits, order,
// scores, snippets, excerpts and source locations.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <fmt/format.h>
#include <random>
#include <string>
#include <vector>

#include "trovex-core/search/lexical_search.h"
#include "trovex-core/search/tests/reference_search.h"
#include "trovex-core/search/tests/search_fixture.h"

namespace trovex {
namespace {

using testing::FileRow;
using testing::SearchIndex;

// Every field of a hit, the score by its bits so that -0.0 and 0.0 differ.
std::string render(const SearchHit& hit) {
  std::string out = fmt::format("{} | {} | {} | {:016x} | {}", hit.match_kind, hit.path, hit.filename,
                                std::bit_cast<std::uint64_t>(hit.score), hit.snippet);
  if (hit.source) out += fmt::format(" | {} {}", hit.source->kind, hit.source->number);
  if (hit.extraction_error) out += " | error " + *hit.extraction_error;
  return out;
}

std::vector<std::string> render(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& hit : hits) out.push_back(render(hit));
  return out;
}

// Few words, so that many files and passages tie on BM25; CJK runs are one
// token each for the unicode61 tokenizer.
constexpr const char* kWords[] = {"alpha", "beta",  "gamma", "error", "code", "delta", "report",
                                  "東京",  "検索",  "数据",  "x",     "of",   "the",   "io"};
constexpr const char* kNames[] = {"alpha", "Alpha", "error_code", "beta-report", "東京検索", "io",
                                  "gamma.delta", "readme", "x"};
constexpr const char* kExtensions[] = {"txt", "TXT", "cpp", "h", "pdf", "docx", "mp4", ""};
constexpr const char* kFolders[] = {"/usr/w/src/", "/usr/w/docs/", "/tmp/w/", "/usr/w/docs/deep/"};

class SearchEquivalence : public SearchIndex {
 protected:
  void SetUp() override {
    SearchIndex::SetUp();
    std::mt19937 random(20240917);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    auto words = [&](std::size_t count) {
      std::string text;
      for (std::size_t i = 0; i < count; ++i) {
        if (i) text += pick(7) == 0 ? "\n" : " ";
        text += kWords[pick(std::size(kWords))];
      }
      return text;
    };
    struct Passage {
      std::string path, text, kind;
      std::int64_t number;
    };
    std::vector<Passage> passages;
    std::vector<std::string> repeated;  // a passage text several files share
    for (int i = 0; i < 3; ++i) repeated.push_back(words(6));
    for (int file = 0; file < 90; ++file) {
      const std::string ext = kExtensions[pick(std::size(kExtensions))];
      FileRow row;
      row.path = std::string(kFolders[pick(std::size(kFolders))]) + kNames[pick(std::size(kNames))] +
                 std::to_string(file % 7 == 0 ? 0 : file) + (ext.empty() ? "" : "." + ext);
      row.size = static_cast<std::int64_t>(pick(5000));
      row.mtime_ns = static_cast<std::int64_t>(1'600'000'000'000 + pick(1000) * 1000) * 1'000'000;
      if (pick(9) == 0) row.extraction_error = "broken: " + words(2);
      const std::string kind = ext == "pdf" ? "page" : ext == "docx" ? "paragraph" : "line";
      std::vector<std::string> texts;
      const std::size_t count = pick(6);
      for (std::size_t p = 0; p < count; ++p)
        texts.push_back(pick(4) == 0 ? repeated[pick(repeated.size())] : words(2 + pick(14)));
      // Some files hold content that their passages do not: words of a query
      // spread over several passages match the content only.
      if (pick(5) == 0) texts.push_back(words(3));
      std::string content;
      for (std::size_t p = 0; p < texts.size(); ++p) {
        if (p) content += '\n';
        content += texts[p];
        if (p < count)
          passages.push_back({row.path, texts[p], kind, static_cast<std::int64_t>(kind == "line" ? 1 + 10 * p : 1 + p)});
      }
      if (pick(6) != 0) row.content = content;
      const std::int64_t id = add_file(row);
      if (ext == "mp4" || pick(8) == 0) add_media(id, row.path, words(3), static_cast<std::int64_t>(pick(60'000)));
    }
    // Interleaved, so that no file's passages form one run of ids.
    std::shuffle(passages.begin(), passages.end(), random);
    for (const auto& p : passages) add_passage(p.path, p.text, p.kind, p.number);
  }
};

TEST_F(SearchEquivalence, MatchesTheReferenceForEveryQueryFilterAndLimit) {
  std::vector<std::string> queries = {
      "a", "al", "io", "x", "東", "東京", "東京 検索", "検索 数据", "error code", "code error",
      "alpha beta gamma", "Alpha", "ALPHA", "alpha0", "alpha.txt", "error_code0.h", "rror_co",
      "report", "gamma.delta", "beta-report", "the of", "al\"pha", "\"error\"", "  delta  ",
      "nowhere", "w/docs", "/usr/w", "readme0", "東京検索0", "x x", "of the io"};
  for (const char* word : kWords) queries.push_back(word);
  struct Filter {
    const char* name;
    SearchFilters filters;
  };
  std::vector<Filter> filters(8);
  filters[0].name = "none";
  filters[1].name = "extension";
  filters[1].filters.extension = ".TXT";
  filters[2].name = "code only";
  filters[2].filters.code_only = true;
  filters[3].name = "size";
  filters[3].filters.min_size = 1000;
  filters[3].filters.max_size = 4000;
  filters[4].name = "modified";
  filters[4].filters.modified_after_ms = 1'600'000'200'000;
  filters[5].name = "duration";
  filters[5].filters.min_duration_ms = 10'000;
  filters[6].name = "folder";
  filters[6].filters.folder = "/usr";
  filters[7].name = "no extension";
  filters[7].filters.extension = ".";

  std::size_t compared = 0, with_sources = 0, content_only = 0;
  for (const auto& query : queries)
    for (const auto& filter : filters)
      for (const std::uint64_t limit : {1, 3, 20, 1000}) {
        auto expected = testing::reference_lexical_search(*index, query, limit, filter.filters);
        auto actual = lexical_search_quiet(*index, query, limit, filter.filters);
        ASSERT_TRUE(expected) << expected.error().to_string();
        ASSERT_TRUE(actual) << actual.error().to_string();
        EXPECT_EQ(render(*actual), render(*expected))
            << "query \"" << query << "\", filter " << filter.name << ", limit " << limit;
        compared += expected->size();
        for (const auto& hit : *expected) {
          with_sources += hit.source.has_value();
          content_only += !hit.source && hit.match_kind == "content";
        }
      }
  // The corpus exercises what the plans differ in: hits with and without a
  // best passage, lane snippets kept for content-only matches.
  EXPECT_GT(compared, 5000u);
  EXPECT_GT(with_sources, 1000u);
  EXPECT_GT(content_only, 50u);
}

}  // namespace
}  // namespace trovex
