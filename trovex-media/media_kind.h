// Which indexed files are media, and of which kind, by their extension.
#pragma once

#include <filesystem>
#include <optional>

namespace trovex::media {

enum class MediaKind { kImage, kVideo, kAudio };

// The kind named by the file's ASCII-lower-cased extension; absent for no
// extension, one that is not valid UTF-8, or one in no list. Never touches
// the file system.
std::optional<MediaKind> classify_media_file(const std::filesystem::path& path);

}  // namespace trovex::media
