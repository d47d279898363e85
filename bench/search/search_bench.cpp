// Lexical search latency on a real tree (default /usr/include, or
// TROVEX_BENCH_TREE): per-lane median and 95th percentile from the trace
// spans, and what bm25 ranking costs a very common word.
//
// The index is built by a small loader here (one row per file, its text as
// content and 64-line passages) so the benchmark does not depend on the
// reconciliation code; it is kept in TROVEX_BENCH_INDEX (default
// /tmp/trovex-bench-search.db) and rebuilt when missing.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/sqlite.h"
#include "base/text.h"
#include "trovex-core/database/index_handle.h"
#include "trovex-core/search/lexical_search.h"
#include "trovex-core/search/name_statistics.h"

namespace fs = std::filesystem;
using namespace trovex;

namespace {

// A variable that is set but empty counts as unset, so the fallback is used for it as well.
const char* env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// Does not return: callers rely on the exit and use the checked value straight afterwards, with no
// else branch.
void die(const Error& error) {
  fprintf(stderr, "benchmark setup failed: %s\n", error.to_string().c_str());
  std::exit(1);
}

// One transaction spans the whole load; without BEGIN each INSERT would commit by itself. The two
// prepared statements are reused for all rows, and a database error at any step ends the process
// through die.
void load_tree(IndexHandle& index, const fs::path& root) {
  auto& db = index.connection;
  if (auto s = db.execute("BEGIN"); !s) die(s.error());
  auto file = db.prepare(
      "INSERT INTO files(path,root,filename,content,size,mtime,extension) VALUES(?1,?2,?3,?4,?5,?6,?7)");
  auto passage = db.prepare("INSERT INTO passages(text,file_path,kind,number) VALUES(?1,?2,'line',?3)");
  if (!file) die(file.error());
  if (!passage) die(passage.error());
  std::error_code ec;
  // increment(ec) is used in place of ++ so that a directory error is reported in ec and not
  // thrown.
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       it != end; it.increment(ec)) {
    // is_regular_file follows links, so a link to a file would pass it; the separate is_symlink
    // test keeps such files from being loaded through their links.
    if (ec || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const fs::path& path = it->path();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string content = buffer.str();
    // Files above 8 MiB (8,388,608 bytes) or with invalid UTF-8 keep their row but lose their
    // content. They can still be matched by name, while the passage loop below does not run for
    // them. The size column keeps the real st_size.
    if (content.size() > (8u << 20) || !is_valid_utf8(content)) content.clear();
    const std::string text_path = path_to_text(path);
    const std::string name = path_to_text(path.filename());
    // Whole nanoseconds since the epoch: 1 s and 5 ns become 1,000,000,005.
    const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    // A statement that has been stepped must be reset before SQLite accepts new bindings.
    file->reset();
    if (auto s = file->bind_all(text_path, path_to_text(root), name, content,
                                static_cast<std::int64_t>(st.st_size), mtime, file_extension(name));
        !s)
      die(s.error());
    if (auto s = file->run(); !s) die(s.error());
    // 64-line blocks, numbered by their first line.
    std::size_t start = 0, line = 1;
    // Each pass moves end past up to 64 newlines, and a last line without one ends at
    // content.size(). The blocks join up without gaps and keep their newlines. A file of 130 lines
    // gives blocks numbered 1, 65 and 129, the last holding two lines.
    while (start < content.size()) {
      std::size_t end = start;
      for (int n = 0; n < 64 && end < content.size(); ++n) {
        const auto nl = content.find('\n', end);
        end = nl == std::string::npos ? content.size() : nl + 1;
      }
      passage->reset();
      if (auto s = passage->bind_all(std::string_view(content).substr(start, end - start), text_path,
                                     static_cast<std::int64_t>(line));
          !s)
        die(s.error());
      if (auto s = passage->run(); !s) die(s.error());
      start = end;
      line += 64;
    }
  }
  if (auto s = db.execute("COMMIT"); !s) die(s.error());
}

// The static is initialised on the first call and shared by all benchmarks; the handle is never
// deleted, so the reference stays valid until the process ends. Callers fetch it before their
// timing loop, which keeps opening and loading out of the measurements.
IndexHandle& bench_index() {
  static IndexHandle* index = [] {
    const fs::path db_path = env_or("TROVEX_BENCH_INDEX", "/tmp/trovex-bench-search.db");
    // Must be read before the open below, which creates the file and would make a new index look
    // like an old one.
    const bool fresh = !fs::exists(db_path);
    auto opened = open_search_database(db_path);
    if (!opened) die(opened.error());
    auto* handle = new IndexHandle(std::move(*opened));
    if (fresh) load_tree(*handle, env_or("TROVEX_BENCH_TREE", "/usr/include"));
    // Runs after a possible load so that the statistics cover the new rows, and also runs for an
    // index that already existed.
    if (auto count = refresh_name_statistics(*handle); !count) die(count.error());
    return handle;
  }();
  return *index;
}

// Takes a copy because it sorts, then picks the nearest rank without interpolating. For 10 values,
// p=0.5 gives 0.5*9+0.5=5, the sixth smallest, and p=0.95 gives 9.05, cut to 9, the largest. No
// values give 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(rank, values.size() - 1)];
}

// One search per iteration, traced; every lane that ran gets p50/p95 counters
// (milliseconds), and "total" covers the whole lexical.search span.
void BM_Query(benchmark::State& state, std::string query) {
  IndexHandle& index = bench_index();
  std::map<std::string, std::vector<double>> lanes;
  std::size_t hits = 0;
  for (auto _ : state) {
    auto result = lexical_search_with_metrics(index, query, 20, {}, true);
    if (!result) {
      state.SkipWithError(result.error().to_string().c_str());
      return;
    }
    hits = result->first.size();
    for (const auto& span : *result->second.trace) {
      // Other than the total, only spans whose parent is 0 become lanes, so a deeper span is not
      // reported as a lane of its own. Normalization is left out, and the "lexical." prefix is cut
      // to form the counter name.
      if (span.name == "lexical.search") lanes["total"].push_back(span.duration_ms);
      else if (span.parent == 0u && span.name != "lexical.normalization") {
        lanes[span.name.substr(std::string("lexical.").size())].push_back(span.duration_ms);
      }
    }
  }
  for (const auto& [lane, values] : lanes) {
    state.counters[lane + "_p50_ms"] = percentile(values, 0.5);
    state.counters[lane + "_p95_ms"] = percentile(values, 0.95);
  }
  state.counters["hits"] = static_cast<double>(hits);
}

// The content lane's CTE alone for one word: ranked (bm25 over every match)
// against unranked (rowid order, stops at the limit).
void BM_ContentCte(benchmark::State& state, std::string word, bool ranked) {
  IndexHandle& index = bench_index();
  // The rowid after rank settles ties, so rows of equal rank come out in a fixed order.
  const std::string sql = std::string("SELECT rowid FROM content_search WHERE content_search MATCH ?1 ORDER BY ") +
                          (ranked ? "rank,rowid" : "rowid") + " LIMIT ?2";
  std::int64_t matches = 0;
  {
    auto count = index.connection.prepare("SELECT count(*) FROM content_search WHERE content_search MATCH ?1");
    // The double quotes make the word an FTS5 string, so it is not parsed as query syntax. This
    // count runs outside the timed loop and stays 0 when the statement cannot be prepared or
    // bound.
    if (count && count->bind(1, "\"" + word + "\"") && *count->step()) matches = count->column_int64(0);
  }
  for (auto _ : state) {
    // Preparing inside the loop makes SQL compilation part of each measured iteration. The limit
    // comes from state.range(0), which is 20 or 1000 as registered below.
    auto statement = index.connection.prepare(sql);
    if (!statement || !statement->bind_all("\"" + word + "\"", state.range(0))) {
      state.SkipWithError("prepare failed");
      return;
    }
    std::int64_t rows = 0;
    while (*statement->step()) ++rows;
    benchmark::DoNotOptimize(rows);
  }
  state.counters["matching_files"] = static_cast<double>(matches);
}

// Pairs of label and query text. The label goes only into the benchmark name, as in
// search/filename/stdio.h, and does not affect the search.
const char* kQueries[][2] = {
    {"filename", "stdio.h"},
    {"filename", "pthread.h"},
    {"filename_part", "vector"},
    {"filename_short", "io"},
    {"identifier", "sqlite3_prepare_v2"},
    {"identifier", "pthread_mutex_lock"},
    {"identifier", "EXIT_FAILURE"},
    {"two_words", "memory allocation"},
    {"two_words", "thread safe"},
    {"common_word", "the"},
    {"common_word", "include"},
};

// Initialising this constant registers the benchmarks before main starts, so they are known when
// the library reads its command line and filters.
[[maybe_unused]] const bool registered = [] {
  for (const auto& [kind, query] : kQueries)
    benchmark::RegisterBenchmark((std::string("search/") + kind + "/" + query).c_str(), BM_Query, std::string(query))
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5);
  for (const bool ranked : {true, false})
    benchmark::RegisterBenchmark(ranked ? "content_cte/bm25/the" : "content_cte/rowid/the", BM_ContentCte,
                                 std::string("the"), ranked)
        ->Arg(20)
        ->Arg(1000)
        ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
