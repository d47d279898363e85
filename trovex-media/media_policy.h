// The limits of media indexing, passed unchanged to every media step.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace trovex::media {

struct MediaPolicy {
  // Where each frame batch makes its own scratch directory (absolute); none
  // means the system's temporary directory.
  std::optional<std::filesystem::path> scratch_dir;
  // Deadline of one ffprobe or ffmpeg run.
  std::chrono::milliseconds tool_timeout{45'000};
  // Largest video or audio file fingerprinted and indexed (16 GiB).
  std::uint64_t max_file_bytes = 17'179'869'184;
  // Most sampling times of one video (2 to 2000 are accepted).
  std::uint64_t frame_budget = 240;
  // Most extra scene-change frames kept for one video.
  std::uint64_t scene_frame_budget = 120;
  // Most audio windows of one file.
  std::uint64_t audio_window_budget = 600;
  // Longest media duration probing accepts (4 hours).
  std::uint32_t max_media_duration_ms = 14'400'000;
  // Least step between two sampling times.
  std::uint32_t min_frame_interval_ms = 2'000;
  // Length of one audio window (5,000 to 30,000 are accepted) and the
  // overlap of consecutive windows, below it.
  std::uint32_t audio_window_ms = 30'000;
  std::uint32_t audio_overlap_ms = 2'000;
};

}  // namespace trovex::media
