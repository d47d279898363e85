// The finished form of a trace: spans and the metrics of one search.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace trovex {

struct TraceSpan {
  std::string name;
  double start_ms = 0;
  double duration_ms = 0;
  std::optional<std::size_t> parent;  // index in the same trace
  std::map<std::string, std::uint64_t> counters;  // ascending byte order
};

struct SearchMetrics {
  double total_ms = 0;
  std::uint64_t result_count = 0;
  std::optional<std::vector<TraceSpan>> trace;  // absent when tracing was off
  std::uint64_t dropped_spans = 0;
};

}  // namespace trovex
