// A file's identity under a byte budget, and the proof that it has not
// changed since.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace trovex::media {

struct MediaFingerprint {
  std::filesystem::path path;  // canonical
  std::string sha256;          // 64 lower-case hex digits
  std::uint64_t size = 0;      // bytes hashed, equal to the file size
  std::int64_t mtime_ns = 0;   // last write, nanoseconds since the Unix epoch
};

// Hashes the whole file (links followed; only a regular file, opened without
// blocking) in 64 KiB units and checks the result once against the file.
// `budget` is the largest accepted size.
Result<MediaFingerprint> fingerprint_media_file(const std::filesystem::path& path, std::uint64_t budget);

// The file at the fingerprint's path still has its size and last-write time.
Status verify_media_unchanged(const MediaFingerprint& fingerprint);

// "Media file exceeds {budget} bytes".
Error media_file_too_large(std::uint64_t budget);

}  // namespace trovex::media
