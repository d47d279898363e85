// How `embed` finds the FFmpeg tools: the two options, then the environment,
// then "media-runtime/bin" beside the installed program. The first way that
// applies decides; later ways are not tried.
#pragma once

#include <filesystem>
#include <optional>

#include "base/error.h"
#include "trovex-media/media_tools.h"

namespace trovex::cli {

struct MediaToolOptions {
  // --ffmpeg and --ffprobe, which the parser admits only together.
  std::optional<std::filesystem::path> ffmpeg;
  std::optional<std::filesystem::path> ffprobe;
};

Result<media::MediaTools> find_media_tools(const MediaToolOptions& options);

// The same, with the running program's path given (for tests).
Result<media::MediaTools> find_media_tools(const MediaToolOptions& options,
                                           const Result<std::filesystem::path>& running_executable);

}  // namespace trovex::cli
