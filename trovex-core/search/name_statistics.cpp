/*
 * Keeps name term frequencies at hand for searches and runs a few searches ahead of the first real
 * one. A dirty flag in the database decides whether the stored copy is rebuilt from the live
 * vocabulary; the in-memory cache is reloaded from that copy on every refresh, so the rebuild has
 * to come first. Warm-up queries are then drawn from the indexed files themselves: whole names,
 * words of those names and words of one content sample. The first error ends the refresh and is
 * returned.
 */
#include "trovex-core/search/name_statistics.h"

#include <set>

#include "base/sqlite.h"
#include "base/text.h"
#include "trovex-core/search/anchor_planning.h"
#include "trovex-core/search/lexical_search.h"

namespace trovex {

namespace {

constexpr std::uint64_t kWarmUpLimit = 20;
constexpr std::size_t kMinNameWordChars = 3;
constexpr std::size_t kNameWordsPerName = 3;
constexpr std::size_t kContentWords = 3;

// A missing state row is an error rather than "not dirty", so a damaged state table cannot pass
// for an up-to-date snapshot.
Result<bool> read_dirty(sql::Connection& connection) {
  auto statement = TROVEX_TRY(connection.cached("SELECT dirty FROM name_statistics_state WHERE singleton=1"));
  if (!TROVEX_TRY(statement->step())) return fail("name statistics state row is missing");
  return statement->column_int64(0) != 0;
}

Status run_cached(sql::Connection& connection, std::string_view sql) {
  auto statement = TROVEX_TRY(connection.cached(sql));
  return statement->run();
}

// One transaction; after a failure nothing stays open and `dirty` stays set.
Status rebuild_snapshot(sql::Connection& connection) {
  // IMMEDIATE takes the write lock at the start, so no other writer can change the index between
  // the copy and the clearing of the flag.
  auto transaction = TROVEX_TRY(sql::Transaction::begin(connection, "BEGIN IMMEDIATE"));
  TROVEX_TRY(run_cached(connection, "DELETE FROM name_frequencies"));
  TROVEX_TRY(run_cached(connection, "INSERT INTO name_frequencies(term,doc) SELECT term,doc FROM names_vocab"));
  TROVEX_TRY(run_cached(connection, "UPDATE name_statistics_state SET dirty=0 WHERE singleton=1"));
  return transaction.commit();
}

Status reload_cache(IndexHandle& index) {
  index.name_frequency_cache.clear();
  auto statement = TROVEX_TRY(
      index.connection.cached("SELECT term,doc FROM name_frequencies ORDER BY doc DESC LIMIT 4096"));
  while (TROVEX_TRY(statement->step()))
    index.name_frequency_cache.insert_or_assign(std::string(statement->column_text(0)), statement->column_int64(1));
  return {};
}

// Gives two names at most: one when a single file holds both the lowest and the highest id, none
// when the table is empty.
Result<std::vector<std::string>> warm_up_file_names(sql::Connection& connection) {
  auto statement = TROVEX_TRY(connection.cached(
      "SELECT filename FROM files WHERE id=(SELECT min(id) FROM files)\n"
      "             OR id=(SELECT max(id) FROM files)"));
  std::vector<std::string> names;
  while (TROVEX_TRY(statement->step())) names.emplace_back(statement->column_text(0));
  return names;
}

Result<std::optional<std::string>> content_sample(sql::Connection& connection) {
  auto statement = TROVEX_TRY(
      connection.cached("SELECT substr(content,1,256) FROM files WHERE content!='' ORDER BY id LIMIT 1"));
  if (!TROVEX_TRY(statement->step())) return std::optional<std::string>();
  return std::optional<std::string>(statement->column_text(0));
}

// The hits are dropped; only an error of the search is passed on.
Status warm_up(IndexHandle& index, std::string_view query) {
  TROVEX_TRY(lexical_search_unfiltered(index, query, kWarmUpLimit));
  return {};
}

}  // namespace

std::vector<std::string> warm_up_name_words(const std::vector<std::string>& file_names) {
  std::set<std::string> words;
  for (const std::string& name : file_names) {
    std::size_t kept = 0, pos = 0, chars = 0, start = 0;
    // Closes the current run of letters. Runs that are too short do not use up the quota:
    // "my_report-final.txt" skips "my" and still yields "report", "final" and "txt".
    auto end_piece = [&](std::size_t end) {
      if (chars >= kMinNameWordChars && kept < kNameWordsPerName) {
        words.emplace(name.substr(start, end - start));
        ++kept;
      }
      chars = 0;
    };
    while (pos < name.size()) {
      const std::size_t at = pos;
      const auto scalar = next_scalar(name, pos);
      // Steps over one undecodable byte, which also ends the run, so the loop keeps advancing.
      if (!scalar) ++pos;
      if (scalar && is_alphabetic(*scalar)) {
        if (chars++ == 0) start = at;
      } else {
        end_piece(at);
      }
    }
    // A run that reaches the end of the name has no separator after it to close it.
    end_piece(name.size());
  }
  return {words.begin(), words.end()};
}

// A word with any other character is dropped whole, not trimmed: "foo, bar 42 baz" gives "bar",
// "42" and "baz".
std::vector<std::string> warm_up_content_words(std::string_view sample) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  while (pos < sample.size() && words.size() < kContentWords) {
    // One word: up to the next White_Space character.
    const std::size_t start = pos;
    bool alphanumeric = true;
    std::size_t end = pos;
    while (pos < sample.size()) {
      const std::size_t at = pos;
      const auto scalar = next_scalar(sample, pos);
      if (!scalar) {
        ++pos;
        alphanumeric = false;
        end = pos;
        continue;
      }
      if (is_white_space(*scalar)) {
        // The word ends before the separator while pos is already past it. With repeated white
        // space, end equals start and the empty word is skipped below.
        end = at;
        break;
      }
      if (!is_alphabetic(*scalar) && !is_numeric(*scalar)) alphanumeric = false;
      end = pos;
    }
    if (end > start && alphanumeric) words.emplace_back(sample.substr(start, end - start));
  }
  return words;
}

Result<std::uint64_t> refresh_name_statistics(IndexHandle& index) {
  if (TROVEX_TRY(read_dirty(index.connection))) TROVEX_TRY(rebuild_snapshot(index.connection));
  TROVEX_TRY(reload_cache(index));
  const std::uint64_t cached = index.name_frequency_cache.size();

  const std::vector<std::string> names = TROVEX_TRY(warm_up_file_names(index.connection));
  for (const std::string& name : names) TROVEX_TRY(warm_up(index, name));
  for (const std::string& word : warm_up_name_words(names)) TROVEX_TRY(warm_up(index, word));
  if (const auto sample = TROVEX_TRY(content_sample(index.connection)))
    for (const std::string& word : warm_up_content_words(*sample)) TROVEX_TRY(warm_up(index, word));
  return cached;
}

}  // namespace trovex
