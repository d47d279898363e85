// The bounded check an image passes before it is embedded.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/error.h"

namespace trovex::media {

inline constexpr std::uint64_t kImageMaxFileBytes = 67'108'864;  // 64 MiB
inline constexpr std::uint32_t kImageMaxSide = 16'384;
inline constexpr std::uint64_t kImageMaxPixels = 16'000'000;
inline constexpr std::uint64_t kImageMaxDecoderBytes = 268'435'456;  // 256 MiB

// Succeeds when the file is within the size, side and pixel limits, its
// EXIF orientation (if any) is readable and it decodes completely. Refused by
// metadata and by header before any pixel memory exists; the decoded picture
// is dropped.
Status validate_image_file(const std::filesystem::path& path);

}  // namespace trovex::media
