// Checks the lexical search against its reference form (one plain statement
// per lane and for the best passages) on a real index, query by query, with
// and without filters, and prints the time of each form.
// usage: trovex_search_equivalence INDEX_DB [QUERY_FILE]
// QUERY_FILE holds one query a line; without it a built-in list is used.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "trovex-core/database/index_handle.h"
#include "trovex-core/search/lexical_search.h"
#include "trovex-core/search/tests/reference_search.h"

using namespace trovex;

namespace {

bool same(const SearchHit& a, const SearchHit& b) {
  return a.path == b.path && a.filename == b.filename && a.snippet == b.snippet &&
         std::signbit(a.score) == std::signbit(b.score) && a.score == b.score && a.match_kind == b.match_kind &&
         a.source == b.source && a.extraction_error == b.extraction_error;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Exits with 0 when all results agree, 1 on a mismatch or a failed open or search, and 2 on wrong
// usage.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s INDEX_DB [QUERY_FILE]\n", argv[0]);
    return 2;
  }
  std::vector<std::string> queries = {
      "stdio.h", "error code", "the", "int", "return value", "struct", "malloc", "size_t", "unsigned long",
      "define", "nowhere_to_be_found", "vector", "std", "a", "io", "pthread_mutex_lock", "file descriptor",
      "EINVAL", "copyright", "Free Software Foundation", "const char", "uint32_t", "static inline", "namespace std",
      "if", "of the", "lock", "Makefile", "README", "config.h"};
  // A query file replaces the built-in list entirely; its empty lines are skipped.
  if (argc > 2) {
    queries.clear();
    std::ifstream in(argv[2]);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) queries.push_back(line);
  }
  auto index = open_search_database(argv[1]);
  if (!index) {
    std::fprintf(stderr, "%s\n", index.error().to_string().c_str());
    return 1;
  }
  // Entry 0 keeps the default filters. The index into this vector is the filter number printed in
  // a MISMATCH line.
  std::vector<SearchFilters> filters(3);
  filters[1].extension = "h";
  filters[2].code_only = true;
  int mismatches = 0;
  double reference_ms = 0, search_ms = 0;
  std::size_t hits = 0;
  // Six comparisons are made for each query, so the 30 built-in queries give 180. Both searches
  // get the same query, limit and filter, and their times are summed separately.
  for (const auto& query : queries)
    for (std::size_t f = 0; f < filters.size(); ++f)
      for (const std::uint64_t limit : {20, 200}) {
        auto start = std::chrono::steady_clock::now();
        auto expected = testing::reference_lexical_search(*index, query, limit, filters[f]);
        reference_ms += ms_since(start);
        start = std::chrono::steady_clock::now();
        auto actual = lexical_search_quiet(*index, query, limit, filters[f]);
        search_ms += ms_since(start);
        // A failure on either side ends the whole run, since there is no pair of results to
        // compare.
        if (!expected || !actual) {
          std::fprintf(stderr, "query \"%s\": search failed\n", query.c_str());
          return 1;
        }
        hits += expected->size();
        bool equal = expected->size() == actual->size();
        // The size test comes first, so both vectors can be indexed up to expected->size(). Hits
        // are compared position by position, which makes a different order a mismatch too.
        for (std::size_t i = 0; equal && i < expected->size(); ++i) equal = same((*expected)[i], (*actual)[i]);
        if (!equal) {
          ++mismatches;
          std::printf("MISMATCH query \"%s\" filter %zu limit %llu\n", query.c_str(), f,
                      static_cast<unsigned long long>(limit));
        }
      }
  std::printf("%zu queries x 3 filters x 2 limits, %zu hits compared, %d mismatches\n", queries.size(), hits,
              mismatches);
  std::printf("reference %.1f ms, search %.1f ms in all\n", reference_ms, search_ms);
  // Mismatches do not stop the loop, so the exit code reflects all the queries together.
  return mismatches == 0 ? 0 : 1;
}
