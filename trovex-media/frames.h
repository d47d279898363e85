// Video frames and audio windows: which moments of a video are sampled and
// which spans of its audio are heard, and producing them with ffmpeg.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/error.h"
#include "trovex-media/media_policy.h"
#include "trovex-media/media_tools.h"
#include "trovex-media/probe.h"

namespace trovex::media {

// A directory this process made and alone uses; dropping it removes it with
// everything inside (links are removed, not followed; errors are ignored).
class ScratchDir {
 public:
  ScratchDir() = default;
  explicit ScratchDir(std::filesystem::path path) : path_(std::move(path)) {}
  ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScratchDir& operator=(ScratchDir&& other) noexcept;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() { remove(); }

  const std::filesystem::path& path() const { return path_; }

 private:
  void remove();
  std::filesystem::path path_;
};

struct VideoFrame {
  std::filesystem::path image;  // a PNG inside the batch's scratch directory
  std::uint32_t pts_ms = 0;     // relative to the probe's start_ms
};

// The frames of one sampling time. The frame files live as long as the batch.
struct FrameBatch {
  std::vector<VideoFrame> frames;  // one or two, in file-number order
  ScratchDir scratch;
};

struct AudioWindow {
  std::uint32_t start_ms = 0;
  std::uint32_t length_ms = 0;
};

// Caps of the ffmpeg runs, in bytes.
inline constexpr std::size_t kFrameStdoutCap = 4'096;
inline constexpr std::size_t kFrameStderrCap = 262'144;
inline constexpr std::size_t kAudioStdoutCap = 960'000;  // 30 s of 16-bit mono at 16 kHz
inline constexpr std::size_t kAudioStderrCap = 65'536;
inline constexpr std::uint64_t kMaxFrameFileBytes = 8'388'608;  // 8 MiB
inline constexpr std::uint32_t kMaxAudioDecodeMs = 30'000;

// Sampling times, ascending from 0 to the end time (duration - 500 ms),
// spread within the frame budget and no closer than the least interval.
// Empty without video.
Result<std::vector<std::uint32_t>> plan_frame_timestamps(const MediaProbe& probe, const MediaPolicy& policy);

// Decodes the frame at `time_ms` (scene mode: also a later scene change
// within 1.5 s) to PNG files in a new scratch directory, with the times
// ffmpeg reports. On failure the directory is already gone.
Result<FrameBatch> extract_video_frames(const MediaTools& tools, const std::filesystem::path& path,
                                        const MediaProbe& probe, std::uint32_t time_ms, bool scene_mode,
                                        const MediaPolicy& policy);

// Overlapping windows covering the first audio stream; empty without audio
// or when the stream's span is empty.
Result<std::vector<AudioWindow>> plan_audio_windows(const MediaProbe& probe, const MediaPolicy& policy);

// The window's samples, mono at 16 kHz, each 16-bit sample divided by 32768.
Result<std::vector<float>> decode_audio_window(const MediaTools& tools, const std::filesystem::path& path,
                                               std::uint32_t start_ms, std::uint32_t length_ms,
                                               const MediaPolicy& policy);

// "12.345" for 12,345 ms: the form ffmpeg's -ss and -t take here.
std::string ms_to_seconds_text(std::uint32_t ms);

// Little-endian signed 16-bit samples as floats in -1.0 ..< 1.0.
std::vector<float> pcm16_to_float(std::string_view bytes);

// The frame times of ffmpeg's showinfo lines on standard error, relative to
// `start_ms`; none above `duration_ms` + 1,000.
Result<std::vector<std::uint32_t>> read_frame_times(std::string_view standard_error, std::int64_t start_ms,
                                                    std::uint32_t duration_ms);

}  // namespace trovex::media
