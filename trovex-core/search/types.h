// What a search is asked for and what it returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "trovex-core/protocol/passage.h"

namespace trovex {

struct SearchFilters {
  std::optional<std::filesystem::path> folder;
  bool code_only = false;
  std::optional<std::string> extension;
  // A minimum above the maximum is an error, not an empty result.
  std::optional<std::uint64_t> min_size;
  std::optional<std::uint64_t> max_size;
  std::optional<std::uint32_t> min_duration_ms;
  std::optional<std::uint32_t> max_duration_ms;
  // In milliseconds, while the test fixture stores file times in nanoseconds: 1'600'000'200'000
  // here matches 1'600'000'200'000'000'000 there.
  std::optional<std::int64_t> modified_after_ms;
  std::optional<std::int64_t> modified_before_ms;
};

struct SearchHit {
  std::string path;
  std::string filename;
  std::string snippet;
  double score = 0;
  std::string match_kind;
  // Can be unset on a "content" hit.
  std::optional<SourceLocation> source;
  std::optional<std::string> extraction_error;
};

}  // namespace trovex
