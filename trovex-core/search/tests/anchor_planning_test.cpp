#include "trovex-core/search/anchor_planning.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/text.h"
#include "trovex-core/search/tests/search_fixture.h"

namespace trovex {
namespace {

using testing::SearchIndex;

std::string cjk(std::size_t count, char32_t first = 0x4E00) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) append_utf8(out, first + static_cast<char32_t>(i));
  return out;
}

class AnchorPlanning : public SearchIndex {
 protected:
  void set_doc(std::string_view term, std::int64_t doc) {
    auto statement = index->connection.prepare("INSERT OR REPLACE INTO name_frequencies(term,doc) VALUES(?1,?2)");
    ASSERT_TRUE(statement);
    ASSERT_TRUE(statement->bind_all(term, doc));
    ASSERT_TRUE(statement->run());
  }

  struct Plan {
    std::string anchor;
    SpanCounters counters;
  };
  Plan plan(std::string_view query) {
    auto recorder = new_trace_recorder(true);
    const auto span = open_trace_span(recorder, "lexical.candidate_plan", std::nullopt);
    auto anchor = plan_trigram_anchor(*index, query, recorder, span);
    EXPECT_TRUE(anchor) << anchor.error().to_string();
    auto metrics = finish_trace_recorder(std::move(recorder), 0);
    return {anchor.value_or(""), (*metrics.trace)[0].counters};
  }
};

TEST(QueryTrigrams, DistinctWindowsByCharactersInByteOrder) {
  const QueryCharacters query("b\xC3\xA9" "ab\xC3\xA9" "a");  // béabéa
  ASSERT_EQ(query.size(), 6u);
  const auto windows = distinct_query_trigrams(query);
  // béa twice, éab, abé: sorted by bytes, repeats removed.
  EXPECT_EQ(windows, (std::vector<std::string_view>{"ab\xC3\xA9", "b\xC3\xA9" "a", "\xC3\xA9" "ab"}));
  EXPECT_TRUE(distinct_query_trigrams(QueryCharacters("\xC3\xA9\xC3\xA9")).empty());
}

TEST(QueryTrigrams, KeyIsTheFullLowerCaseForm) {
  EXPECT_EQ(frequency_key("ABC"), "abc");
  EXPECT_EQ(frequency_key("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ
  // İ lower-cases to i followed by a combining dot: the key grows.
  EXPECT_EQ(frequency_key("\xC4\xB0" "AB"), "i\xCC\x87" "ab");
}

TEST_F(AnchorPlanning, ShortQueriesHaveNoAnchorButStillPrepare) {
  for (const char* query : {"a", "ab", "\xC3\xA9\xC3\xA9"}) {
    const auto result = plan(query);
    EXPECT_EQ(result.anchor, "");
    EXPECT_EQ(result.counters, (SpanCounters{{"frequency_cache_hits", 0}, {"frequency_cache_misses", 0},
                                             {"trigram_index", 0}}));
  }
  exec("DROP TABLE name_frequencies");
  auto recorder = new_trace_recorder(false);
  EXPECT_FALSE(plan_trigram_anchor(*index, "ab", recorder, std::nullopt));
}

TEST_F(AnchorPlanning, MissesAreCachedAsZeroAndCaseSharesTheKey) {
  auto first = plan("abc");
  EXPECT_EQ(first.anchor, "abc");
  EXPECT_EQ(first.counters, (SpanCounters{{"frequency_cache_hits", 0}, {"frequency_cache_misses", 1},
                                          {"trigram_index", 1}}));
  EXPECT_EQ(index->name_frequency_cache, (std::unordered_map<std::string, std::int64_t>{{"abc", 0}}));
  auto upper = plan("ABC");
  EXPECT_EQ(upper.anchor, "ABC");  // the window text, not its key
  EXPECT_EQ(upper.counters.at("frequency_cache_hits"), 1u);
  EXPECT_EQ(upper.counters.at("frequency_cache_misses"), 0u);
  EXPECT_EQ(index->name_frequency_cache.size(), 1u);
}

TEST_F(AnchorPlanning, TiesGoToTheSmallerTextAtItsFirstOccurrence) {
  // Every window is unknown (count 0): the smallest text wins, no growth.
  const auto result = plan("zzzabcabc");
  EXPECT_EQ(result.anchor, "abc");
  EXPECT_EQ(result.counters.at("frequency_cache_misses"), 6u);
  // Positive counts: of bcd and abc (40 each) abc is smaller; its
  // neighbours are too common to grow into.
  for (const char* w : {"xbc", "cdy", "dya", "yab"}) set_doc(w, 1000);
  set_doc("bcd", 40);
  set_doc("abc", 40);
  index->name_frequency_cache.clear();
  EXPECT_EQ(plan("xbcdyabc").anchor, "abc");
}

TEST_F(AnchorPlanning, GrowsLeftThenRightWhileWindowsAreRare) {
  // aaaXYZbbb: XYZ is rarest (5, so the limit is 32); aXY and YZb are rare
  // at the limit's edge, aaX one above it.
  set_doc("aaa", 1000);
  set_doc("aax", 33);
  set_doc("axy", 10);
  set_doc("xyz", 5);
  set_doc("yzb", 32);
  set_doc("zbb", 1000);
  set_doc("bbb", 1000);
  EXPECT_EQ(plan("aaaXYZbbb").anchor, "aXYZb");
}

TEST_F(AnchorPlanning, LeftEndTakesTheLastFreeCharacter) {
  // 36 distinct characters, every window rare, "qrs" (position 16) rarest.
  // Growth reaches 31 characters at [2,33); the left end then takes the
  // 32nd character, so the right end cannot move any more.
  const std::string query = "abcdefghijklmnopqrstuvwxyz0123456789";
  const QueryCharacters chars(query);
  for (std::size_t i = 0; i + 3 <= chars.size(); ++i) set_doc(chars.window(i), 2);
  set_doc("qrs", 1);
  EXPECT_EQ(plan(query).anchor, query.substr(1, 32));
}

TEST_F(AnchorPlanning, RarityLimitScalesAndSaturates) {
  struct Case {
    std::int64_t rarest, neighbour;
    const char* anchor;
  };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const Case cases[] = {
      {20, 80, "qrst"},  // limit 80
      {20, 81, "rst"},
      {std::int64_t{1} << 61, kMax, "qrst"},  // 4·2^61 saturates
      {(std::int64_t{1} << 61) - 1, kMax, "rst"},
  };
  for (const auto& c : cases) {
    index->name_frequency_cache.clear();
    set_doc("rst", c.rarest);
    set_doc("qrs", c.neighbour);
    EXPECT_EQ(plan("qrst").anchor, c.anchor) << c.rarest << " " << c.neighbour;
  }
}

TEST_F(AnchorPlanning, AnchorStopsAt32Characters) {
  // 24 Greek letters then 16 ASCII letters, every window counted once.
  std::string query;
  for (char32_t c = 0x3B1; c < 0x3B1 + 24; ++c) append_utf8(query, c);
  query += "abcdefghijklmnop";
  const QueryCharacters chars(query);
  for (std::size_t i = 0; i + 3 <= chars.size(); ++i) set_doc(chars.window(i), 1);
  const std::string anchor = plan(query).anchor;
  EXPECT_EQ(count_chars(anchor), 32u);
  EXPECT_NE(query.find(anchor), std::string::npos);
  EXPECT_NE(anchor.find("abc"), std::string::npos);
}

TEST_F(AnchorPlanning, PlansAtMost256DistinctWindows) {
  EXPECT_EQ(plan(cjk(300)).counters.at("frequency_cache_misses"), 256u);
  index->name_frequency_cache.clear();
  // Repeats are removed before the cut: 200 distinct windows, not 256.
  const std::string half = cjk(200, 0x5000);
  EXPECT_EQ(plan(half + half).counters.at("frequency_cache_misses"), 200u);
}

TEST_F(AnchorPlanning, CacheIsEmptiedWholeBeforeItWouldPass4096) {
  auto fill = [this] {
    index->name_frequency_cache.clear();
    for (int i = 0; i < 4000; ++i) index->name_frequency_cache.emplace("k" + std::to_string(i), 1);
  };
  fill();
  auto kept = plan(cjk(98));  // 96 windows: 4,096 entries exactly
  EXPECT_EQ(kept.counters.at("frequency_cache_misses"), 96u);
  EXPECT_EQ(index->name_frequency_cache.size(), 4096u);
  EXPECT_TRUE(index->name_frequency_cache.contains("k0"));

  fill();
  // 97 windows, three of them already cached: emptied first, all miss.
  auto emptied = plan(cjk(99));
  EXPECT_EQ(emptied.counters.at("frequency_cache_hits"), 0u);
  EXPECT_EQ(emptied.counters.at("frequency_cache_misses"), 97u);
  EXPECT_EQ(index->name_frequency_cache.size(), 97u);
}

}  // namespace
}  // namespace trovex
