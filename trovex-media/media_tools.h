// The FFmpeg tools that media preparation runs.
#pragma once

#include <filesystem>
#include <optional>

#include "base/error.h"

namespace trovex::media {

struct MediaTools {
  std::filesystem::path ffmpeg;   // canonical
  std::filesystem::path ffprobe;  // canonical
};

// The tools named by TROVEX_FFMPEG_PATH and TROVEX_FFPROBE_PATH: absent when
// neither is set (an empty value counts as set), an error when only one is
// or when a path does not name an existing file that is not a directory.
Result<std::optional<MediaTools>> media_tools_from_env();

// The tools at two given paths, each of which must name an existing regular
// file (links followed); both are canonicalised.
Result<MediaTools> resolve_media_tools(std::filesystem::path ffmpeg, std::filesystem::path ffprobe);

}  // namespace trovex::media
