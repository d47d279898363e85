// What reconciliation and the lookups need of a file's metadata: its size and
// its last-write time in the file system's own (nanosecond) resolution.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>

#include "base/error.h"

namespace trovex {

struct RecordedMetadata {
  std::int64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  bool operator==(const RecordedMetadata&) const = default;
};

RecordedMetadata metadata_of(const struct stat& st);

// stat(2): follows links.
Result<RecordedMetadata> stat_following_links(const std::filesystem::path& path);

enum class TimeConversion { kOk, kBeforeEpoch, kOutOfRange };

// The last-write time as nanoseconds since the Unix epoch, with checked
// arithmetic.
TimeConversion mtime_nanoseconds(const RecordedMetadata& metadata, std::int64_t& out);

}  // namespace trovex
