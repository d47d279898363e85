// Opening an index for hybrid search and semantic indexing, and the
// read-only statistics of its semantic side.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "trovex-semantic/embedding_provider.h"
#include "trovex-service/fingerprint.h"
#include "trovex-service/lib.h"

namespace trovex {

struct IndexStatistics {
  std::optional<std::int64_t> active_generation;
  // At most 1,000, ordered by path.
  std::vector<std::pair<std::string, std::string>> media_errors;
  std::optional<std::string> generation_fingerprint;
  std::int64_t chunk_count = 0;
  // What an embedding run would cover while the generation is stale.
  std::int64_t pending_units = 0;
  bool include_media = false;
  bool lacks_media = true;
  bool stale = true;
  FingerprintMatch compatibility = FingerprintMatch::kIncompatible;
  bool operator==(const IndexStatistics&) const = default;
};

inline constexpr std::size_t kMaxListedMediaErrors = 1000;

// The lexical open (creating or upgrading the index), then the semantic
// store on the same path as given, and the fingerprint searches run under.
// The provider is owned by the service; on failure it is dropped (ending
// its worker) before the error returns.
Result<HybridSearchService> open_semantic_search_database(const std::filesystem::path& path,
                                                          std::unique_ptr<EmbeddingProvider> provider);

// Starts the embedding runtime in the query role, then opens as above. A
// runtime that does not start leaves the database untouched.
Result<HybridSearchService> open_search_database_with_runtime(const std::filesystem::path& path,
                                                              const std::filesystem::path& model_dir,
                                                              const std::filesystem::path& worker,
                                                              unsigned cpu_threads);

// The semantic side of an existing index, read on a read-only connection of
// its own inside one read transaction that is always rolled back.
Result<IndexStatistics> read_index_statistics(const std::filesystem::path& path, bool include_media);

}  // namespace trovex
