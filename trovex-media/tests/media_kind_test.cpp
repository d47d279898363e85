/*
 * Maps file names to image, video, audio or no kind by calling classify_media_file on plain
 * strings, with no files on disk.
 */
#include "trovex-media/media_kind.h"

#include <gtest/gtest.h>

namespace trovex::media {
namespace {

TEST(MediaKind, ByLowerCasedExtension) {
  using enum MediaKind;
  const struct {
    const char* path;
    std::optional<MediaKind> expected;
  } cases[] = {
      {"photo.JPG", kImage},        {"a/b/scan.jpeg", kImage},   {"x.Png", kImage},
      {"x.webp", kImage},           {"x.BMP", kImage},           {"movie.M4V", kVideo},
      {"clip.mp4", kVideo},         {"clip.mkv", kVideo},        {"clip.MOV", kVideo},
      {"clip.avi", kVideo},         {"clip.mpg", kVideo},        {"clip.mpeg", kVideo},
      {"clip.webm", kVideo},        {"song.AIF", kAudio},        {"song.aiff", kAudio},
      {"song.mp3", kAudio},         {"song.wav", kAudio},        {"song.m4a", kAudio},
      {"song.ogg", kAudio},         {"song.aac", kAudio},        {"song.FLAC", kAudio},
      {"song.opus", kAudio},        {"archive.tar.mp3", kAudio}, {"picture.gif", std::nullopt},
      {"clip.wmv", std::nullopt},   {"voice.wma", std::nullopt}, {".mp3", std::nullopt},
      {"mp3", std::nullopt},        {"song.", std::nullopt},     {"dir.mp4/inner", std::nullopt},
      {"song.mp\xff", std::nullopt}, {"photo.jpg.txt", std::nullopt},
  };
  // The last dot of the last component counts: archive.tar.mp3 is audio, while photo.jpg.txt and
  // dir.mp4/inner have no kind. By std::filesystem's rules .mp3 is a name without an extension. A
  // byte that isn't UTF-8 gives no match and no failure.
  for (const auto& c : cases) EXPECT_EQ(classify_media_file(c.path), c.expected) << c.path;
}

}  // namespace
}  // namespace trovex::media
