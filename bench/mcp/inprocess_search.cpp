// The in-process floors of an MCP search call, for the same queries that
// bench/mcp/mcp_bench.mjs sends through the client: the lexical search alone
// on an open index, and the search tool's body with the answer's text (the
// server's whole work for one call but reading and writing the line).
// Prints one JSON line of milliseconds per call.
//
//   trovex_mcp_inprocess_search DB ROUNDS QUERY...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "trovex-cli/mcp/admission.h"
#include "trovex-cli/mcp/messages.h"
#include "trovex-cli/mcp/tool_bodies.h"
#include "trovex-core/database/index_handle.h"
#include "trovex-core/search/lexical_search.h"

using namespace trovex;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s DB ROUNDS QUERY...\n", argv[0]);
    return 2;
  }
  auto index = open_search_database(argv[1]);
  if (!index) {
    std::fprintf(stderr, "%s\n", index.error().to_string().c_str());
    return 1;
  }
  const int rounds = std::atoi(argv[2]);
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  std::vector<double> searches;
  for (int round = 0; round < rounds; ++round) {
    for (int q = 3; q < argc; ++q) {
      const auto start = Clock::now();
      auto hits = lexical_search_with_metrics(*index, argv[q], 10, SearchFilters{}, false);
      searches.push_back(ms(start, Clock::now()));
      if (!hits) {
        std::fprintf(stderr, "%s\n", hits.error().to_string().c_str());
        return 1;
      }
    }
  }

  mcp::McpStateLock lock(mcp::McpState{std::move(*index), {}, std::nullopt});
  std::vector<double> bodies;
  std::size_t answer_bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    for (int q = 3; q < argc; ++q) {
      mcp::SearchInput input;
      input.query = argv[q];
      const auto start = Clock::now();
      mcp::BodyOutcome outcome = mcp::run_body([&] { return mcp::run_search(input, lock); });
      const std::string answer = mcp::result_message(mcp::RequestId{"1"}, mcp::tool_result(outcome));
      bodies.push_back(ms(start, Clock::now()));
      answer_bytes += answer.size();
    }
  }

  auto at = [](std::vector<double> samples, double q) {
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
  };
  std::printf(
      "{\"calls\":%zu,\"search_median_ms\":%.4f,\"search_p95_ms\":%.4f,\"tool_body_median_ms\":%.4f,"
      "\"tool_body_p95_ms\":%.4f,\"answer_bytes_mean\":%zu}\n",
      searches.size(), at(searches, 0.5), at(searches, 0.95), at(bodies, 0.5), at(bodies, 0.95),
      answer_bytes / std::max<std::size_t>(1, bodies.size()));
  return 0;
}
