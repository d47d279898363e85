/*
 * Looks a file's extension up in a fixed table, so the answer rests on the path alone.
 */
#include "trovex-media/media_kind.h"

#include <array>
#include <string_view>
#include <utility>

#include "base/text.h"

namespace trovex::media {

namespace {

using enum MediaKind;
// The size is written out and must grow with a new entry, or the build fails.
constexpr std::array<std::pair<std::string_view, MediaKind>, 22> kExtensions = {{
    {"jpg", kImage},  {"jpeg", kImage}, {"png", kImage},  {"webp", kImage}, {"bmp", kImage},  {"mp4", kVideo},
    {"mkv", kVideo},  {"mov", kVideo},  {"avi", kVideo},  {"m4v", kVideo},  {"mpg", kVideo},  {"mpeg", kVideo},
    {"webm", kVideo}, {"mp3", kAudio},  {"wav", kAudio},  {"m4a", kAudio},  {"ogg", kAudio},  {"aac", kAudio},
    {"aif", kAudio},  {"aiff", kAudio}, {"flac", kAudio}, {"opus", kAudio},
}};

}  // namespace

std::optional<MediaKind> classify_media_file(const std::filesystem::path& path) {
  const std::string extension = file_extension(path.filename().native());
  if (extension.empty() || !is_valid_utf8(extension)) return std::nullopt;
  // Whole extensions are compared, without the dot: "jpg" matches, "jp" does not.
  for (const auto& [name, kind] : kExtensions)
    if (name == extension) return kind;
  return std::nullopt;
}

}  // namespace trovex::media
