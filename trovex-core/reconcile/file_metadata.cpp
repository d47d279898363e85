/*
 * Reduces stat results to size and last-write time, and turns that time into a single nanosecond
 * count for comparison with stored values.
 */
#include "trovex-core/reconcile/file_metadata.h"

#include <cerrno>

namespace trovex {

RecordedMetadata metadata_of(const struct stat& st) {
  return RecordedMetadata{static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                          static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

Result<RecordedMetadata> stat_following_links(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail_errno(errno);
  return metadata_of(st);
}

TimeConversion mtime_nanoseconds(const RecordedMetadata& metadata, std::int64_t& out) {
  if (metadata.mtime_sec < 0) return TimeConversion::kBeforeEpoch;
  std::int64_t scaled = 0;
  // The largest time that fits is 9223372036 s plus 854775807 ns. The addition stores a wrapped
  // value even when it overflows, so out may be used only with kOk.
  if (__builtin_mul_overflow(metadata.mtime_sec, std::int64_t{1'000'000'000}, &scaled) ||
      __builtin_add_overflow(scaled, metadata.mtime_nsec, &out))
    return TimeConversion::kOutOfRange;
  return TimeConversion::kOk;
}

}  // namespace trovex
