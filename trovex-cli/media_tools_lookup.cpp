/*
 * Picks the FFmpeg and ffprobe paths from the first source that applies, and lets
 * media::resolve_media_tools turn them into the result.
 */
#include "trovex-cli/media_tools_lookup.h"

#include "base/platform/fs.h"

namespace trovex::cli {

Result<media::MediaTools> find_media_tools(const MediaToolOptions& options) {
  return find_media_tools(options, platform::current_executable());
}

Result<media::MediaTools> find_media_tools(const MediaToolOptions& options,
                                           const Result<std::filesystem::path>& running_executable) {
  if (options.ffmpeg && options.ffprobe) return media::resolve_media_tools(*options.ffmpeg, *options.ffprobe);
  // An error from the environment lookup is returned at once; just an empty result moves on to the
  // installation directory.
  if (auto from_env = TROVEX_TRY(media::media_tools_from_env())) return *from_env;
  // The executable's path is examined this late so that failing to determine it does no harm when
  // the options or the environment already decided.
  if (!running_executable) return fail(running_executable.error());
  const std::filesystem::path installation = running_executable->parent_path();
  if (installation.empty()) return fail("CLI installation directory is unavailable");
  const std::filesystem::path bin = installation / "media-runtime" / "bin";
  return with_context(media::resolve_media_tools(bin / platform::executable_name("ffmpeg"),
                                                 bin / platform::executable_name("ffprobe")),
                      "Media tools are missing from this installation; repair the headless package or explicitly "
                      "use --text-only");
}

}  // namespace trovex::cli
