/*
 * Plans which moments of a media file to sample and runs ffmpeg to fetch them. For video, the
 * planned times are decoded one at a time into PNG files in a new scratch directory, and each file
 * is paired with the time ffmpeg logged for it. For audio, the planned windows overlap and are
 * decoded to 16 kHz mono samples through standard output. Both planners return an empty plan when
 * the probe found no such stream, and an error when the plan would exceed its budget.
 */
#include "trovex-media/frames.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "base/text.h"
#include "trovex-media/tool_runner.h"

namespace trovex::media {

namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Stops at the largest value instead of wrapping. The planning loops rely on this: a wrapped time
// would be small again, and the loop would start over.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) { return a > kU32Max - b ? kU32Max : a + b; }

// mkdtemp under `parent`: a new, empty directory of mode 0700.
Result<std::filesystem::path> make_unique_dir(const std::filesystem::path& parent, std::string_view prefix) {
  // mkdtemp replaces the six X characters in place, so it needs a writable string, which
  // afterwards holds the real path.
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail_errno(errno);
  return std::filesystem::path(pattern);
}

// A configured directory must be absolute and is created with its parents if missing; otherwise
// the system's temporary directory is used. Either way the batch gets a new subdirectory of its
// own, so removing it leaves the parent alone.
Result<ScratchDir> make_frame_scratch(const MediaPolicy& policy) {
  if (policy.scratch_dir) {
    if (!policy.scratch_dir->is_absolute()) return fail("Media scratch directory must be absolute");
    std::error_code ec;
    std::filesystem::create_directories(*policy.scratch_dir, ec);
    if (ec) return fail(Error::io(ec.value()).context("Create owned media scratch directory"));
    return ScratchDir(TROVEX_TRY_CTX(make_unique_dir(*policy.scratch_dir, "trovex-frames-"), "Create owned frame batch"));
  }
  std::error_code ec;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(Error::io(ec.value()).context("Create frame batch"));
  return ScratchDir(TROVEX_TRY_CTX(make_unique_dir(temp, ".tmp"), "Create frame batch"));
}

}  // namespace

// Removes the directory held so far before taking over the other one. The source is left with an
// empty path, so a later remove() on it does nothing and the directory has one owner.
ScratchDir& ScratchDir::operator=(ScratchDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

// An empty path means that nothing is owned. Errors are ignored, and clearing the path makes a
// second call harmless.
void ScratchDir::remove() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

// The zero padding carries the value: 1,005 ms becomes "1.005", where without it "1.5" would name
// another moment.
std::string ms_to_seconds_text(std::uint32_t ms) { return fmt::format("{}.{:03}", ms / 1000, ms % 1000); }

// Reads signed little-endian 16-bit samples and scales them to -1.0 up to just below 1.0: the
// bytes 00 80 are -32,768 and give -1.0. A last odd byte would be dropped, so decode_audio_window
// refuses an odd length beforehand.
std::vector<float> pcm16_to_float(std::string_view bytes) {
  std::vector<float> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto lo = static_cast<std::uint8_t>(bytes[2 * i]);
    const auto hi = static_cast<std::uint8_t>(bytes[2 * i + 1]);
    const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(hi << 8 | lo));
    samples[i] = static_cast<float>(sample) * (1.0f / 32768.0f);
  }
  return samples;
}

// Spreads at most frame_budget times evenly from 0 to half a second before the end. With a
// duration of 10,500 ms, a budget of 5 and a minimum interval of 1,000 ms, the end is 10,000, the
// step 2,500, and the times are 0, 2,500, 5,000, 7,500 and 10,000.
Result<std::vector<std::uint32_t>> plan_frame_timestamps(const MediaProbe& probe, const MediaPolicy& policy) {
  std::vector<std::uint32_t> times;
  if (!probe.has_video) return times;
  if (policy.frame_budget < 2 || policy.frame_budget > 2000) return fail("Frame budget must be 2..2000");
  // The half second kept back matches the 0.5 s that a plain extraction reads from its start time.
  // A clip shorter than that is sampled once, at 0.
  const std::uint32_t end = probe.duration_ms < 500 ? 0 : probe.duration_ms - 500;
  const auto intervals = static_cast<std::uint32_t>(policy.frame_budget - 1);
  // Rounded up, so the loop adds at most budget - 1 times and leaves room for the end: 10,001 over
  // 4 intervals gives 2,501, where 2,500 would add a fifth time before the end.
  std::uint32_t step = end / intervals + (end % intervals != 0 ? 1 : 0);
  step = std::max(step, policy.min_frame_interval_ms);
  step = std::max<std::uint32_t>(step, 1);
  // Stops short of the end, which is then added once, so it cannot appear twice.
  for (std::uint32_t t = 0; t < end; t = saturating_add(t, step)) times.push_back(t);
  times.push_back(end);
  if (times.size() > policy.frame_budget) return fail("Frame sampling budget exceeded");
  return times;
}

// Collects one time for each showinfo line that carries a timestamp, in log order, relative to the
// start of the media. With start_ms 1,000, a logged 12.5 seconds becomes 11,500. Frames before the
// start count as 0, while a missing or malformed value fails the whole call.
Result<std::vector<std::uint32_t>> read_frame_times(std::string_view standard_error, std::int64_t start_ms,
                                                    std::uint32_t duration_ms) {
  constexpr std::string_view kPts = "pts_time:";
  const std::string text = lossy_utf8(standard_error);
  std::vector<std::uint32_t> times;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.find("showinfo") == std::string_view::npos) continue;
    const std::size_t at = line.find(kPts);
    if (at == std::string_view::npos) continue;
    std::string_view after = line.substr(at + kPts.size());
    // The first piece between white space (any Unicode White_Space).
    std::size_t pos = 0, piece_start = std::string_view::npos, piece_end = after.size();
    while (pos < after.size()) {
      const std::size_t here = pos;
      const std::optional<char32_t> c = next_scalar(after, pos);
      if (!c) break;  // cannot happen after lossy decoding
      if (is_white_space(*c)) {
        // White space before the value is skipped; the first white space after it ends the value.
        if (piece_start != std::string_view::npos) {
          piece_end = here;
          break;
        }
      } else if (piece_start == std::string_view::npos) {
        piece_start = here;
      }
    }
    if (piece_start == std::string_view::npos) return fail("Missing frame PTS");
    const std::int64_t pts = TROVEX_TRY(seconds_text_to_ms(after.substr(piece_start, piece_end - piece_start)));
    const std::int64_t relative = pts - start_ms;  // both below 10^11 in magnitude
    // Allows one second past the probed duration before the time is refused.
    if (relative > std::int64_t{duration_ms} + 1000) return fail("Frame PTS lies beyond media timeline");
    // Only a duration near the top of the 32-bit range could exceed it.
    times.push_back(relative < 0 ? 0 : static_cast<std::uint32_t>(std::min<std::int64_t>(relative, kU32Max)));
  }
  return times;
}

// Decodes one frame at time_ms, or up to two in scene mode: the first one and another whose scene
// score is above 0.32. The batch owns the directory with the PNG files, so it must outlive their
// use.
Result<FrameBatch> extract_video_frames(const MediaTools& tools, const std::filesystem::path& path,
                                        const MediaProbe& probe, std::uint32_t time_ms, bool scene_mode,
                                        const MediaPolicy& policy) {
  FrameBatch batch;
  // From here on, every error return drops the batch and so its directory.
  batch.scratch = TROVEX_TRY(make_frame_scratch(policy));
  const std::filesystem::path& dir = batch.scratch.path();

  platform::SpawnOptions command;
  command.executable = tools.ffmpeg;
  // -copyts keeps the file's own timestamps, which read_frame_times needs because it subtracts
  // start_ms itself. showinfo writes at log level info, so a quieter level would lose the times.
  // The escaped commas belong to the select expression and would otherwise split the filter chain.
  command.arguments = {
      "-protocol_whitelist", "file,pipe", "-nostdin", "-hide_banner", "-loglevel", "info", "-threads", "1",
      "-hwaccel", "none", "-copyts", "-ss", ms_to_seconds_text(time_ms), "-t", scene_mode ? "1.5" : "0.5",
      "-i", path.string(), "-map", fmt::format("0:{}", probe.video_stream_index), "-an", "-filter_threads", "1",
      "-vf",
      scene_mode ? "select=eq(n\\,0)+gt(scene\\,0.32),showinfo,scale=960:960:force_original_aspect_ratio=decrease"
                 : "showinfo,scale=960:960:force_original_aspect_ratio=decrease",
      "-frames:v", scene_mode ? "2" : "1", "-fps_mode", "vfr", "-threads", "1", "-y",
      (dir / "frame-%02d.png").string()};
  const MediaToolOutput output =
      TROVEX_TRY(run_media_tool(std::move(command), policy.tool_timeout, kFrameStdoutCap, kFrameStderrCap));
  const std::vector<std::uint32_t> times =
      TROVEX_TRY(read_frame_times(output.standard_error, probe.start_ms, probe.duration_ms));

  const std::size_t files = scene_mode ? 2 : 1;
  for (std::size_t n = 1; n <= files; ++n) {
    const std::filesystem::path frame = dir / fmt::format("frame-{:02}.png", n);
    struct stat st {};
    if (::stat(frame.c_str(), &st) != 0) continue;  // not written
    if (::stat(frame.c_str(), &st) != 0) return fail_errno(errno);
    if (static_cast<std::uint64_t>(st.st_size) > kMaxFrameFileBytes) return fail("Decoded frame exceeds 8MiB");
    // Frame n belongs to the n-th logged time. Surplus times are ignored, but a file without a
    // time is an error, because no time is made up for it.
    if (times.size() < n) return fail("Decoder did not report genuine frame PTS");
    batch.frames.push_back(VideoFrame{frame, times[n - 1]});
  }
  if (batch.frames.empty()) return fail("Decoder produced no frame at requested timeline position");
  return batch;
}

// Covers the audio range with overlapping windows. With a window of 30,000, an overlap of 5,000
// and audio from 0 to 60,000 ms, the starts are 0, 25,000 and 50,000, and the last window is cut
// to 10,000.
Result<std::vector<AudioWindow>> plan_audio_windows(const MediaProbe& probe, const MediaPolicy& policy) {
  std::vector<AudioWindow> windows;
  if (!probe.has_audio) return windows;
  // The overlap must stay below the window length, or the stride would be zero or wrap around.
  if (policy.audio_window_ms < 5'000 || policy.audio_window_ms > 30'000 ||
      policy.audio_overlap_ms >= policy.audio_window_ms)
    return fail("Invalid audio window policy");
  const std::uint32_t stride = policy.audio_window_ms - policy.audio_overlap_ms;
  for (std::uint32_t start = probe.audio_start_ms; start < probe.audio_end_ms; start = saturating_add(start, stride)) {
    if (windows.size() >= policy.audio_window_budget)
      return fail("Whole audio coverage exceeds window budget; no partial index produced");
    windows.push_back(AudioWindow{start, std::min(probe.audio_end_ms - start, policy.audio_window_ms)});
    // Ends once a window reaches the end of the audio; another start could fall inside the overlap
    // and repeat sound already covered. The sum is taken in 64 bits so that it cannot wrap.
    if (std::uint64_t{start} + policy.audio_window_ms >= probe.audio_end_ms) break;
  }
  return windows;
}

Result<std::vector<float>> decode_audio_window(const MediaTools& tools, const std::filesystem::path& path,
                                               std::uint32_t start_ms, std::uint32_t length_ms,
                                               const MediaPolicy& policy) {
  if (length_ms < 1 || length_ms > kMaxAudioDecodeMs) return fail("Audio decode window exceeds 30 seconds");
  platform::SpawnOptions command;
  command.executable = tools.ffmpeg;
  // 16 samples make a millisecond at 16 kHz, so the trim cuts to the exact length: 30,000 ms gives
  // 480,000 samples, or 960,000 bytes. The s16le mono format is what pcm16_to_float expects, so
  // the two must change together.
  command.arguments = {"-protocol_whitelist", "file,pipe", "-nostdin", "-hide_banner", "-v", "error", "-threads", "1",
                       "-ss", ms_to_seconds_text(start_ms), "-t", ms_to_seconds_text(length_ms), "-i", path.string(),
                       "-af", fmt::format("aresample=16000,atrim=end_sample={},asetpts=PTS-STARTPTS", length_ms * 16),
                       "-map", "0:a:0", "-vn", "-ac", "1", "-ar", "16000", "-threads", "1", "-f", "s16le", "pipe:1"};
  const MediaToolOutput output =
      TROVEX_TRY(run_media_tool(std::move(command), policy.tool_timeout, kAudioStdoutCap, kAudioStderrCap));
  // Each sample takes two bytes, so an odd length means that the last one is incomplete.
  if (output.standard_output.empty() || output.standard_output.size() % 2 != 0)
    return fail("Empty or invalid decoded PCM audio");
  return pcm16_to_float(output.standard_output);
}

}  // namespace trovex::media
