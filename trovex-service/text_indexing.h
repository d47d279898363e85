// The text phase of an indexing run: every non-blank passage becomes chunk
// rows of the staging generation, reused from an earlier generation when
// unchanged, else cut into slices, planned into windows and embedded.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "trovex-core/reconcile/lookups.h"
#include "trovex-semantic/embedding_provider.h"
#include "trovex-service/indexing_run.h"

namespace trovex {

inline constexpr std::size_t kMaxServicePassageBytes = 2'097'152;  // 2 MiB
inline constexpr std::size_t kMaxPassageWindows = 2'048;
inline constexpr std::size_t kSliceBytes = 65'536;
inline constexpr std::size_t kSliceOverlapBytes = 512;
inline constexpr std::uint64_t kDocumentFingerprintBudget = 33'554'432;  // 32 MiB
inline constexpr std::uint64_t kMaxDocumentSources = 100'000;
inline constexpr std::uint64_t kPassagePage = 64;

struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

// Slices of at most 64 KiB on character boundaries; consecutive slices
// overlap by at least 512 bytes.
Result<std::vector<ByteRange>> cut_passage_slices(std::string_view text);

// One chunk row per window, ordinals from `first_ordinal`, in one
// transaction. Each vector is checked (dimensions, finite, unit length) and
// each window must be exactly the passage's bytes at its offsets.
Status store_text_windows(SemanticStore& store, std::int64_t generation, const IndexedPassage& passage,
                          std::uint64_t first_ordinal, std::span<const TextWindow> windows,
                          std::span<const Embedding> vectors);

Status index_text_sources(HybridSearchService& service, std::int64_t generation, IndexingRun& run);

}  // namespace trovex
