/*
 * Checks that a search request gives what the plain lexical search gives, and that its errors and
 * trace tell what happened. A request runs either on the fixture's open index, passed by
 * reference, or on a path that it has to open itself. The failing step and the order of the
 * trace's spans tell the two ways apart.
 */
#include "trovex-core/search/search_request.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "trovex-core/search/lexical_search.h"
#include "trovex-core/search/tests/search_fixture.h"

namespace trovex {
namespace {

using testing::SearchIndex;

std::vector<std::string> span_names(const SearchMetrics& metrics) {
  std::vector<std::string> names;
  // The trace is optional, so an untraced search gives an empty list here.
  if (metrics.trace)
    for (const auto& span : *metrics.trace) names.push_back(span.name);
  return names;
}

class SearchRequestTest : public SearchIndex {};

TEST_F(SearchRequestTest, OpenIndexGivesTheSameHitsAsTheLexicalSearch) {
  add_file("/data/alpha-notes.txt", "alpha");
  add_file("/data/beta.txt", "alpha beta");
  SearchRequest request{"alpha", 10, {}, true};
  auto outcome = run_search_request(std::ref(*index), request);
  ASSERT_TRUE(outcome) << outcome.error().error.to_string();
  auto direct = lexical_search_with_metrics(*index, "alpha", 10, {}, true);
  ASSERT_TRUE(direct);
  ASSERT_EQ(outcome->hits.size(), direct->first.size());
  // Compared place by place, so the order of the hits counts too.
  for (std::size_t i = 0; i < direct->first.size(); ++i) EXPECT_EQ(outcome->hits[i].path, direct->first[i].path);
  EXPECT_EQ(outcome->metrics.result_count, direct->first.size());
  EXPECT_EQ(outcome->mode, SearchMode::kLexicalOnly);
  ASSERT_FALSE(span_names(outcome->metrics).empty());
  EXPECT_EQ(span_names(outcome->metrics).front(), "lexical.search");

  request.trace = false;
  outcome = run_search_request(std::ref(*index), request);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->metrics.trace.has_value());
}

TEST_F(SearchRequestTest, FailuresNameTheirStepAndKeepTheirMessage) {
  SearchRequest request{"x", 10, {}, false};
  request.filters.min_size = 10;
  request.filters.max_size = 5;
  // The index is already open, so the inverted size range can fail in the search step alone.
  auto inverted = run_search_request(std::ref(*index), request);
  ASSERT_FALSE(inverted);
  EXPECT_EQ(inverted.error().step, SearchStep::kSearch);
  EXPECT_EQ(inverted.error().error.to_string(), "minimum size exceeds maximum size");

  char pattern[] = "/tmp/trovex-search-request-XXXXXX";
  const int fd = ::mkstemp(pattern);
  ASSERT_GE(fd, 0);
  // The text is 43 bytes long without its closing NUL.
  ASSERT_EQ(::write(fd, "not an index, only text standing in for one", 43), 43);
  ::close(fd);
  auto garbage = run_search_request(std::filesystem::path(pattern), SearchRequest{"x", 10, {}, false});
  ::unlink(pattern);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().step, SearchStep::kOpen);
}

TEST_F(SearchRequestTest, AnIndexOpenedForTheSearchIsTimedInItsOwnSpan) {
  char pattern[] = "/tmp/trovex-search-request-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path db = std::filesystem::path(pattern) / "i.db";
  {
    // The handle that creates the database ends with this block, before the request opens the same
    // file.
    auto created = open_search_database(db);
    ASSERT_TRUE(created);
  }
  auto outcome = run_search_request(db, SearchRequest{"anything", 5, {}, true});
  // Removed ahead of the assertions, since a failing ASSERT returns at once and would leave the
  // directory behind.
  std::filesystem::remove_all(pattern);
  ASSERT_TRUE(outcome) << outcome.error().error.to_string();
  const auto names = span_names(outcome->metrics);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "cli.index_open");
  EXPECT_EQ(names[1], "lexical.search");
  EXPECT_EQ(outcome->metrics.result_count, 0u);
}

}  // namespace
}  // namespace trovex
