// Reuse of completed chunks: a done task with byte-identical content under a
// compatible model donates its chunks, which are verified against the current
// source and copied under the current task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "trovex-core/reconcile/lookups.h"
#include "trovex-media/fingerprint.h"
#include "trovex-service/source_task.h"
#include "trovex-service/store.h"

namespace trovex {

// At most the destination itself and the active generation donate.
inline constexpr std::size_t kMaxDonorGenerations = 2;

struct DonorTask {
  std::int64_t generation = 0;
  std::string task_key;
  std::int64_t expected_chunks = 0;
  bool operator==(const DonorTask&) const = default;
};

// Not reused: embed the source as usual. A failed verification is an error,
// never "not reused".
struct ReuseOutcome {
  bool reused = false;
  std::uint64_t chunks = 0;  // copied, when reused
  bool operator==(const ReuseOutcome&) const = default;
};

struct LocationOverride {
  std::string kind;
  std::uint32_t number = 0;
};
struct FileOverride {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};

// The done task whose chunks may be copied into `destination`: one of the
// destination itself first, then of the newest generation with the
// destination's fingerprint (or, for text, of an active generation under a
// compatible variant of the same base fingerprint).
Result<std::optional<DonorTask>> admit_donor_generation(SemanticStore& store, std::int64_t destination,
                                                        const SourceTask& task);

Result<ReuseOutcome> verify_reusable_text_task(SemanticStore& store, std::int64_t destination,
                                               const SourceTask& task, const IndexedPassage& passage);

Result<ReuseOutcome> verify_reusable_media_task(SemanticStore& store, std::int64_t destination,
                                                const SourceTask& task, std::int64_t file_row_id,
                                                const media::MediaFingerprint& fingerprint);

// Replaces the task's chunks in `destination` by copies of the donor's and
// marks the task done, in one transaction. The donor rows are staged first:
// the donor may be the task itself.
Status copy_donor_chunks(SemanticStore& store, std::int64_t destination, const SourceTask& task,
                         std::int64_t donor_generation, std::string_view donor_task_key, std::uint64_t chunks,
                         const std::optional<LocationOverride>& location, const std::optional<FileOverride>& file);

}  // namespace trovex
