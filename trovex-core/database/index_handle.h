// The open lexical index: one SQLite connection, the extraction worker that
// documents of this index go through, and the name-frequency cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "base/sqlite.h"

namespace trovex {

struct ExtractionWorker {
  std::filesystem::path executable;
  std::chrono::nanoseconds deadline = std::chrono::seconds(30);
};

struct IndexHandle {
  std::optional<std::filesystem::path> database_path;  // absent for ":memory:"
  ExtractionWorker extraction_worker;
  sql::Connection connection;
  // Trigram document counts for anchor planning; at most 4,096 entries.
  std::unordered_map<std::string, std::int64_t> name_frequency_cache;
};

// Opens (creating or upgrading to schema version 13) the index at `path`;
// ":memory:" opens a private in-memory index.
Result<IndexHandle> open_search_database(const std::filesystem::path& path);

// TROVEX_EXTRACT_WORKER exactly as set (unchecked, even when empty), else
// "trovex-extract-worker" beside the running program; deadline 30 seconds.
Result<ExtractionWorker> resolve_extraction_worker();

}  // namespace trovex
