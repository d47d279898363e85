/*
 * Checks how warm-up words are picked and how the name frequencies are refreshed. A refresh
 * rebuilds the name_frequencies table only if the dirty flag is set, then loads the most frequent
 * rows into the index's cache and returns how many it loaded. After that it runs warm-up searches,
 * whose planning can add further entries to the same cache. Adding a file sets the flag again, and
 * a failed rebuild must leave it set.
 */
#include "trovex-core/search/name_statistics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>

#include "base/sqlite.h"
#include "trovex-core/search/tests/search_fixture.h"

namespace trovex {
namespace {

using testing::SearchIndex;
using Words = std::vector<std::string>;

TEST(WarmUpWords, NameWordsAreAlphabeticRuns) {
  struct Case {
    Words names;
    Words words;
  };
  // A name is cut at every character that is not alphabetic, and pieces under three characters are
  // dropped without using up one of the three places. The first name thus loses "Q" and keeps
  // report, final and pdf. The words of all names are then sorted together, which puts "abc"
  // before the Greek word listed ahead of it.
  const Case cases[] = {
      {{"2023_Q4-report.final.pdf", "notes.txt"}, {"final", "notes", "pdf", "report", "txt"}},
      {{"2024-01-01.log"}, {"log"}},
      {{"12.34"}, {}},
      {{"a.b.cd.efg.hij.klm.nop"}, {"efg", "hij", "klm"}},  // first three kept pieces
      // Unicode alphabetic, counted in characters: "éé" is 4 bytes but too short.
      {{"stra\xC3\x9F" "e_\xC3\xA9\xC3\xA9.txt"}, {"stra\xC3\x9F" "e", "txt"}},
      {{"\xCE\xB1\xCE\xB2\xCE\xB3.md", "abc.md"}, {"abc", "\xCE\xB1\xCE\xB2\xCE\xB3"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(warm_up_name_words(c.names), c.words) << c.names.size();
}

TEST(WarmUpWords, ContentWordsAreAlphanumericWords) {
  struct Case {
    const char* sample;
    Words words;
  };
  // Content is cut at white space only, and a word with any other character in it is dropped
  // whole: "Hello," goes because of its comma, x_y because of its underscore. The first three
  // words left are kept in text order, repeats included, with no minimum length.
  const Case cases[] = {
      {"Hello, world! Data 42 more", {"Data", "42", "more"}},
      {"a1 a1 a1 a1", {"a1", "a1", "a1"}},
      {"\xC2\xBD \xE2\x85\xAB x_y caf\xC3\xA9", {"\xC2\xBD", "\xE2\x85\xAB", "caf\xC3\xA9"}},  // ½ Ⅻ café
      {"  spaced\u3000\tout  ", {"spaced", "out"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(warm_up_content_words(c.sample), c.words) << c.sample;
}

class NameStatistics : public SearchIndex {
 protected:
  std::int64_t dirty() {
    auto statement = index->connection.prepare("SELECT dirty FROM name_statistics_state");
    // The step inside the check moves the statement onto its row, and the column read below
    // depends on it.
    EXPECT_TRUE(statement && *statement->step());
    return statement->column_int64(0);
  }
  std::int64_t snapshot_rows() {
    auto statement = index->connection.prepare("SELECT count(*) FROM name_frequencies");
    EXPECT_TRUE(statement && *statement->step());
    return statement->column_int64(0);
  }
};

TEST_F(NameStatistics, EmptyIndexRebuildsOnceAndCachesNothing) {
  // A new index starts out dirty, so even the first refresh of an empty one does a rebuild and
  // clears the flag.
  ASSERT_EQ(dirty(), 1);
  const auto count = refresh_name_statistics(*index);
  ASSERT_TRUE(count) << count.error().to_string();
  EXPECT_EQ(*count, 0u);
  EXPECT_EQ(dirty(), 0);
  EXPECT_TRUE(index->name_frequency_cache.empty());
  EXPECT_FALSE(index->connection.in_transaction());
}

TEST_F(NameStatistics, RebuildsOnlyWhenDirtyAndReloadsEveryTime) {
  add_file("/n/abcd");
  const auto first = refresh_name_statistics(*index);
  ASSERT_TRUE(first) << first.error().to_string();
  // "/n/abcd": trigrams of the file name and the path, counted per file.
  EXPECT_EQ(index->name_frequency_cache.at("abc"), 1);
  // The snapshot is far below the cache's 4096 entries, so every row is loaded and the two counts
  // agree.
  EXPECT_EQ(*first, static_cast<std::uint64_t>(snapshot_rows()));
  // A row the rebuild would delete survives a clean refresh, and the
  // reloaded cache holds it.
  exec("INSERT INTO name_frequencies VALUES('zzz',9)");
  // Emptied by hand, so that "zzz" can only come back through a reload from the table.
  index->name_frequency_cache.clear();
  const auto second = refresh_name_statistics(*index);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first + 1);
  EXPECT_EQ(index->name_frequency_cache.at("zzz"), 9);
  // A change sets the flag again and the next refresh rebuilds.
  add_file("/n/efgh");
  EXPECT_EQ(dirty(), 1);
  ASSERT_TRUE(refresh_name_statistics(*index));
  EXPECT_EQ(index->name_frequency_cache.count("zzz"), 0u);
  EXPECT_EQ(index->name_frequency_cache.at("efg"), 1);
}

TEST_F(NameStatistics, CacheHoldsThe4096MostFrequent) {
  // Clears the dirty flag first. Otherwise the next refresh would rebuild the table and delete the
  // rows inserted below.
  ASSERT_TRUE(refresh_name_statistics(*index));
  // Row t1 has count 1 and row t5000 has count 5000. The 4096 highest counts are 905 to 5000,
  // which makes t905 the last one in and t904 the first one out.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<5000) "
       "INSERT INTO name_frequencies SELECT 't'||i, i FROM n");
  const auto count = refresh_name_statistics(*index);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 4096u);
  EXPECT_EQ(index->name_frequency_cache.size(), 4096u);
  EXPECT_TRUE(index->name_frequency_cache.contains("t905"));
  EXPECT_FALSE(index->name_frequency_cache.contains("t904"));
}

// The query of every lexical search run on the connection, read from the
// exact-name lane, which every search with a non-blank query runs first.
class SearchLog {
 public:
  // SQLite calls back as each statement starts and keeps the address of this object, which
  // therefore must not move while it is registered. The destructor unregisters it.
  explicit SearchLog(sqlite3* db) : db_(db) { sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &SearchLog::on_statement, this); }
  ~SearchLog() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  const Words& queries() const { return queries_; }

 private:
  // The expanded SQL has the bound values filled in, so the query is the text between the marker
  // and the next closing quote and bracket: lower('notes.txt') gives notes.txt. Other statements
  // lack the marker and are skipped. A null result is read as empty text.
  static int on_statement(unsigned, void* self, void* statement, void*) {
    static constexpr std::string_view kMarker = "WHERE lower(f.filename)=lower('";
    char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
    const std::string_view text = sql == nullptr ? "" : sql;
    if (const auto at = text.find(kMarker); at != std::string_view::npos) {
      const auto begin = at + kMarker.size();
      static_cast<SearchLog*>(self)->queries_.emplace_back(text.substr(begin, text.find("')", begin) - begin));
    }
    // The caller owns the expanded string. The view above points into it, so the query has to be
    // copied out before this call.
    sqlite3_free(sql);
    return 0;
  }
  sqlite3* db_;
  Words queries_;
};

// Of the three names only the first and the last are searched, while the content words come from
// the middle file. Ten searches follow: two names, five sorted name words and three content words.
TEST_F(NameStatistics, WarmUpSearchesNamesThenNameWordsThenContentWords) {
  add_file("/w/2023_Q4-report.final.pdf");
  add_file("/w/middle.txt", "Hello, world! Data 42 more Data");
  add_file("/w/notes.txt", "later content");
  const SearchLog log(index->connection.raw());
  ASSERT_TRUE(refresh_name_statistics(*index));
  EXPECT_EQ(log.queries(), (Words{"2023_Q4-report.final.pdf", "notes.txt", "final", "notes", "pdf", "report",
                                  "txt", "Data", "42", "more"}));
}

TEST_F(NameStatistics, OneFileIsSearchedOnce) {
  add_file("/w/abc.md");
  const SearchLog log(index->connection.raw());
  ASSERT_TRUE(refresh_name_statistics(*index));
  // The only file is both first and last, but its name is searched once. "md" is too short to
  // count as a word.
  EXPECT_EQ(log.queries(), (Words{"abc.md", "abc"}));
}

TEST_F(NameStatistics, WarmUpSearchesTheFirstContentWords) {
  // None of these trigrams occurs in the path, and the rebuild counts only names and paths.
  // Finding them in the cache proves that a warm-up search planned with them.
  add_file("/w/a.txt", "qwertyuiop, zxcvbnm asdfghjkl mnbvcxz poiuytrewq");
  ASSERT_TRUE(refresh_name_statistics(*index));
  // The planning of the warm-up searches cached the words' trigrams.
  EXPECT_TRUE(index->name_frequency_cache.contains("zxc"));
  EXPECT_TRUE(index->name_frequency_cache.contains("asd"));
  EXPECT_TRUE(index->name_frequency_cache.contains("mnb"));
  EXPECT_FALSE(index->name_frequency_cache.contains("poi"));  // fourth word
  EXPECT_FALSE(index->name_frequency_cache.contains("qwe"));  // holds a comma
}

TEST_F(NameStatistics, FailuresLeaveNoTransactionAndTheFlagSet) {
  add_file("/n/abcd");
  // The rebuild reads this table, so it fails after the refresh has begun. The rollback must leave
  // the flag at 1, or the next refresh would take the old snapshot for current.
  exec("DROP TABLE names_vocab");
  const auto failed = refresh_name_statistics(*index);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().has_kind(ErrorKind::kSqlite));
  EXPECT_FALSE(index->connection.in_transaction());
  EXPECT_EQ(dirty(), 1);
  exec("CREATE VIRTUAL TABLE names_vocab USING fts5vocab(names,'row')");
  EXPECT_TRUE(refresh_name_statistics(*index));

  // A missing state row is an error; it is not read as a clean flag.
  exec("DELETE FROM name_statistics_state");
  EXPECT_FALSE(refresh_name_statistics(*index));
}

TEST(NameStatisticsLocked, BusyRebuildFailsAndIsRetried) {
  char pattern[] = "/tmp/trovex-stats-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path dir(pattern);
  {
    // The database is a file because a second connection has to open the same one and lock it.
    auto index = open_search_database(dir / "index.db");
    ASSERT_TRUE(index) << index.error().to_string();
    // Without a timeout the refresh fails at once and does not wait for the lock.
    ASSERT_TRUE(index->connection.set_busy_timeout(0));
    auto other = sql::Connection::open((dir / "index.db").string());
    ASSERT_TRUE(other);
    // Takes the write lock straight away, before anything is written, so the rebuild cannot start
    // its own write.
    ASSERT_TRUE(other->execute("BEGIN IMMEDIATE"));
    const auto busy = refresh_name_statistics(*index);
    ASSERT_FALSE(busy);
    // SQLite keeps the primary code in the low byte of an extended one, so the mask accepts any
    // variant of busy: 261 & 0xFF is 5, SQLITE_BUSY.
    EXPECT_EQ(busy.error().top().code & 0xFF, SQLITE_BUSY);
    EXPECT_FALSE(index->connection.in_transaction());
    ASSERT_TRUE(other->execute("ROLLBACK"));
    EXPECT_TRUE(refresh_name_statistics(*index));
  }
  // The block above has closed both connections by now, so no open database is left in the
  // directory.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace trovex
