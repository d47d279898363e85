/*
 * Turns two configured paths into a canonical ffmpeg and ffprobe pair, or fails for both together.
 * The environment and the explicit route share one check and differ in how strict it is about the
 * file type.
 */
#include "trovex-media/media_tools.h"

#include <sys/stat.h>

#include <cstdlib>

#include "base/platform/fs.h"

namespace trovex::media {

namespace {

constexpr const char* kMissing = "FFmpeg/ffprobe executable is missing";

enum class Accept { kNotDirectory, kRegularFile };

// A failed query counts as a missing file.
bool names_tool(const std::filesystem::path& path, Accept accept) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // A device or pipe passes kNotDirectory but not kRegularFile.
  return accept == Accept::kRegularFile ? S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode);
}

Result<MediaTools> canonical_tools(const std::filesystem::path& ffmpeg, const std::filesystem::path& ffprobe,
                                   Accept accept) {
  if (!names_tool(ffmpeg, accept) || !names_tool(ffprobe, accept)) return fail(kMissing);
  MediaTools tools;
  tools.ffmpeg = TROVEX_TRY(platform::canonicalize(ffmpeg));
  tools.ffprobe = TROVEX_TRY(platform::canonicalize(ffprobe));
  return tools;
}

}  // namespace

Result<std::optional<MediaTools>> media_tools_from_env() {
  const char* ffmpeg = std::getenv("TROVEX_FFMPEG_PATH");
  const char* ffprobe = std::getenv("TROVEX_FFPROBE_PATH");
  // An empty value is not null, so it passes both tests here and fails later in names_tool, where
  // stat refuses an empty path.
  if (ffmpeg == nullptr && ffprobe == nullptr) return std::nullopt;
  if (ffmpeg == nullptr || ffprobe == nullptr) return fail("Set both TROVEX_FFMPEG_PATH and TROVEX_FFPROBE_PATH");
  return TROVEX_TRY(canonical_tools(ffmpeg, ffprobe, Accept::kNotDirectory));
}

Result<MediaTools> resolve_media_tools(std::filesystem::path ffmpeg, std::filesystem::path ffprobe) {
  return canonical_tools(ffmpeg, ffprobe, Accept::kRegularFile);
}

}  // namespace trovex::media
