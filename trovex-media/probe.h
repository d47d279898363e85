// Probing a media file with ffprobe: the ffprobe JSON records, the strict
// decoder for them, and the MediaProbe derived under the media policy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "trovex-media/media_policy.h"
#include "trovex-media/media_tools.h"

namespace trovex::media {

struct ProbeFormat {
  std::string duration;                   // seconds, required
  std::optional<std::string> start_time;  // seconds; null counts as absent
  std::map<std::string, std::string> tags;
};

struct ProbeStream {
  std::uint32_t index = 0;  // required
  std::string codec_type;   // required
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::string> duration;
  std::optional<std::string> start_time;
  std::map<std::string, std::string> tags;
  std::map<std::string, std::int64_t> disposition;
};

struct ProbeJson {
  std::vector<ProbeStream> streams;
  ProbeFormat format;  // required
};

struct MediaProbe {
  std::int64_t start_ms = 0;  // the container's start; may be negative
  std::map<std::string, std::string> tags;
  std::uint32_t duration_ms = 0;  // 1 ..= max_media_duration_ms
  std::uint32_t video_stream_index = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The first audio stream's span relative to `start_ms`; the end is clamped
  // into 0 ..= duration_ms and is duration_ms without audio.
  std::uint32_t audio_start_ms = 0;
  std::uint32_t audio_end_ms = 0;
  bool has_video = false;
  bool has_audio = false;
};

// Caps of the ffprobe run, in bytes.
inline constexpr std::size_t kProbeStdoutCap = 65'536;
inline constexpr std::size_t kProbeStderrCap = 65'536;
// Nesting the ffprobe document may use.
inline constexpr std::size_t kProbeJsonMaxDepth = 127;
// Largest picture of a video stream that is sampled.
inline constexpr std::uint64_t kVideoMaxPixels = 16'000'000;
// Longest tag value kept, in characters.
inline constexpr std::size_t kMediaTagChars = 2'048;

Result<MediaProbe> probe_media(const MediaTools& tools, const std::filesystem::path& path, const MediaPolicy& policy);

// One JSON object followed only by white space, nested at most 127 levels,
// holding the records above: unknown members are skipped whatever their
// value; a record member given twice, a missing required member or a value of
// the wrong type refuse the document. In `tags` and `disposition` a repeated
// key keeps its last value.
Result<ProbeJson> decode_probe_json(std::string_view bytes);

// Seconds as text ("12.345", "-0.5", "1e3", "inf") to milliseconds, halves
// rounded away from zero. No white space, no hexadecimal; the value must be
// finite and below 100,000,000 seconds in magnitude.
Result<std::int64_t> seconds_text_to_ms(std::string_view text);

// Whether a lower-cased tag name is one of the descriptive tags kept.
bool keep_media_tag(std::string_view key);

}  // namespace trovex::media
