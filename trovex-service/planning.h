// Planning a semantic indexing run: every source task of the current corpus,
// text passages first (in passage order), then media files (in file order).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "trovex-core/database/index_handle.h"
#include "trovex-media/media_policy.h"
#include "trovex-service/source_task.h"
#include "trovex-service/store.h"

namespace trovex {

inline constexpr std::uint64_t kMaxMediaFiles = 10'000;
inline constexpr std::uint64_t kPlanningPage = 64;

struct FileRow {
  std::string path;
  std::int64_t rowid = 0;
  std::int64_t size = 0;
  std::int64_t mtime = 0;  // nanoseconds since the Unix epoch
  bool operator==(const FileRow&) const = default;
};

// At most 64 `files` rows with a larger row id, ascending, read on the
// store's own connection.
Result<std::vector<FileRow>> list_files_after(SemanticStore& store, std::int64_t after);

// The tasks of every non-blank passage and, with a media policy, of every
// media file. `fingerprint` is the run's current one. Writes nothing.
Result<std::vector<SourceTask>> plan_source_tasks(IndexHandle& index, SemanticStore& store,
                                                  std::string_view fingerprint,
                                                  const std::optional<media::MediaPolicy>& policy);

}  // namespace trovex
