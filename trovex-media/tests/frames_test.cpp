/*
 * Checks how frame times and audio windows are planned from a MediaProbe, and how ffmpeg is run to
 * produce PNG images and float samples. The planning and text-parsing tests are pure calculation
 * on hand-made input. Tool failures are staged with shell scripts in place of ffmpeg, while
 * RealTools runs the installed programs on a generated four-second clip. An extracted batch owns a
 * directory below the policy's scratch directory, so the extraction tests look at that parent
 * after a failure or once the batch has gone out of scope.
 */
#include "trovex-media/frames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "trovex-media/tests/tool_scripts.h"

namespace trovex::media {
namespace {

using testing::expect_no_children;
using testing::TempDir;
using testing::write_script;

// audio_end_ms follows the duration, as probe_media also reports it for a file with no audio
// stream, so has_audio is what tells the two cases apart.
MediaProbe video_probe(std::uint32_t duration_ms) {
  MediaProbe probe;
  probe.duration_ms = duration_ms;
  probe.has_video = true;
  probe.audio_end_ms = duration_ms;
  return probe;
}

// The duration is kept at 1 ms or more even when the end is 0. The start may lie after the end,
// which the window planner has to accept.
MediaProbe audio_probe(std::uint32_t start_ms, std::uint32_t end_ms) {
  MediaProbe probe;
  probe.duration_ms = std::max<std::uint32_t>(end_ms, 1);
  probe.has_audio = true;
  probe.audio_start_ms = start_ms;
  probe.audio_end_ms = end_ms;
  return probe;
}

// The throwing overload is used, so a scratch root that has vanished fails the test with an
// exception and can't pass as empty.
bool empty_dir(const std::filesystem::path& dir) { return std::filesystem::is_empty(dir); }

TEST(FramePlan, SpreadWithinTheBudget) {
  auto sixty = plan_frame_timestamps(video_probe(60'000), {});
  ASSERT_TRUE(sixty.has_value());
  // The last frame sits 500 ms before the end: steps of 2,000 ms give thirty times from 0 to
  // 58,000, and 59,500 is added as the thirty-first.
  ASSERT_EQ(sixty->size(), 31u);
  EXPECT_EQ(sixty->at(1), 2'000u);
  EXPECT_EQ(sixty->at(29), 58'000u);
  EXPECT_EQ(sixty->back(), 59'500u);

  auto two_hours = plan_frame_timestamps(video_probe(7'200'000), {});
  ASSERT_TRUE(two_hours.has_value());
  // The budget decides here. The 7,199,500 ms up to the last frame are split into 239 gaps of
  // 30,123.4 ms, rounded up to 30,124; gaps of 30,123 would fall 103 ms short and need a 241st
  // frame.
  EXPECT_EQ(two_hours->size(), 240u);
  EXPECT_EQ(two_hours->at(1), 30'124u);
  EXPECT_EQ(two_hours->back(), 7'199'500u);

  // At 500 ms or less, taking 500 ms off the end leaves nothing, so the plan shrinks to the frame
  // at 0 and must not wrap below zero.
  for (std::uint32_t short_clip : {1u, 400u, 500u}) {
    auto single = plan_frame_timestamps(video_probe(short_clip), {});
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(*single, std::vector<std::uint32_t>{0}) << short_clip;
  }

  // Near the top of the range the step addition saturates.
  MediaPolicy dense;
  // Two frames have one gap between them, 4,294,967,295 - 500 = 4,294,966,795 ms, and a second
  // step of that size would pass the 32-bit range.
  dense.frame_budget = 2;
  dense.min_frame_interval_ms = 0;
  auto top = plan_frame_timestamps(video_probe(4'294'967'295u), dense);
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(*top, (std::vector<std::uint32_t>{0, 4'294'966'795u}));
}

TEST(FramePlan, BudgetOutsideItsRange) {
  // 0 and 1 lie below the range and 2001 just above it. A budget of 1 would leave no gap to divide
  // the duration into.
  for (std::uint64_t budget : {0ull, 1ull, 2001ull}) {
    MediaPolicy policy;
    policy.frame_budget = budget;
    auto refused = plan_frame_timestamps(video_probe(60'000), policy);
    ASSERT_FALSE(refused.has_value()) << budget;
    EXPECT_EQ(refused.error().message(), "Frame budget must be 2..2000");
    // Without video nothing is planned, whatever the policy.
    auto none = plan_frame_timestamps(MediaProbe{}, policy);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
  }
}

// The value starts after any blanks that follow pts_time: and ends at the next white space, so "\t
// 4 x" yields 4. A showinfo line that has the marker but no value is an error and isn't skipped,
// because a dropped time would shift the later ones against their images.
TEST(FrameTimes, FromShowinfoLines) {
  const struct {
    const char* name;
    std::string text;
    std::int64_t start_ms;
    std::vector<std::uint32_t> times;
    const char* error;
  } cases[] = {
      {"two frames",
       "[Parsed_showinfo_0 @ 0x1] n:   0 pts:  1 pts_time:2.3456 duration:1\n"
       "frame=1\r\n[Parsed_showinfo_0 @ 0x1] n:1 pts_time:3   pos:1\r\n",
       0, {2'346, 3'000}, nullptr},
      {"start subtracted, early clamped", "showinfo pts_time:1.5\nshowinfo pts_time:0.2", 1'000, {500, 0}, nullptr},
      {"only the first pts_time counts", "showinfo pts_time:2 pts_time:3\n", 0, {2'000}, nullptr},
      {"lines without showinfo or pts_time are skipped", "pts_time:9\n[showinfo] config in\nshowinfo pts_time:\t 4 x",
       0, {4'000}, nullptr},
      {"last line without a line feed", "showinfo pts_time:7", 0, {7'000}, nullptr},
      {"at the end of the timeline", "showinfo pts_time:11", 0, {11'000}, nullptr},
      {"one past the end", "showinfo pts_time:11.001", 0, {}, "Frame PTS lies beyond media timeline"},
      {"nothing after pts_time", "showinfo pts_time:   \r\n", 0, {}, "Missing frame PTS"},
      {"not a number", "showinfo pts_time:N/A", 0, {}, "invalid float literal"},
      {"not UTF-8", "showinfo pts_time:1\xff", 0, {}, "invalid float literal"},
  };
  for (const auto& c : cases) {
    // Times are rounded to milliseconds and moved by start_ms: 2.3456 s becomes 2,346, and 0.2 s
    // less a start of 1,000 ms would be -800, so it is clamped to 0. On a timeline of 10,000 ms,
    // 11,000 still passes and 11,001 fails, a tolerance of one second.
    auto times = read_frame_times(c.text, c.start_ms, 10'000);
    if (c.error) {
      ASSERT_FALSE(times.has_value()) << c.name;
      EXPECT_EQ(times.error().message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(times.has_value()) << c.name << ": " << times.error().to_string();
      EXPECT_EQ(*times, c.times) << c.name;
    }
  }
}

TEST(AudioPlan, OverlappingWindows) {
  auto three = plan_audio_windows(audio_probe(0, 65'000), {});
  ASSERT_TRUE(three.has_value());
  // Starts are 28,000 ms apart. The window at 28,000 doesn't reach 65,000, so a third begins at
  // 56,000 and is cut to the 9,000 ms that remain.
  ASSERT_EQ(three->size(), 3u);
  EXPECT_EQ(three->at(1).start_ms, 28'000u);
  EXPECT_EQ(three->at(2).start_ms, 56'000u);
  EXPECT_EQ(three->at(2).length_ms, 9'000u);

  auto short_span = plan_audio_windows(audio_probe(1'000, 12'000), {});
  ASSERT_TRUE(short_span.has_value());
  ASSERT_EQ(short_span->size(), 1u);
  EXPECT_EQ(short_span->at(0).start_ms, 1'000u);
  EXPECT_EQ(short_span->at(0).length_ms, 11'000u);

  // An empty span and a reversed one both mean no windows. probe_media reports a reversed one when
  // a stream starts after the file's duration, and an unsigned subtraction would turn it into a
  // huge length.
  for (auto [start, end] : {std::pair{5'000u, 5'000u}, {9'000u, 2'000u}}) {
    auto none = plan_audio_windows(audio_probe(start, end), {});
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
  }

  MediaPolicy small_budget;
  // The same 65,000 ms need three windows. With room for two the plan is refused as a whole and
  // not shortened, so a caller can't take partial coverage for all of the audio.
  small_budget.audio_window_budget = 2;
  auto over = plan_audio_windows(audio_probe(0, 65'000), small_budget);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "Whole audio coverage exceeds window budget; no partial index produced");
}

TEST(AudioPlan, PolicyChecked) {
  // The window must be 5,000 to 30,000 ms long and the overlap smaller than the window. An equal
  // overlap makes the stride 0 and a larger one makes it negative, so the starts would never reach
  // the end.
  const std::pair<std::uint32_t, std::uint32_t> bad[] = {{4'999, 0}, {30'001, 0}, {10'000, 10'000}, {10'000, 12'000}};
  for (auto [window, overlap] : bad) {
    MediaPolicy policy;
    policy.audio_window_ms = window;
    policy.audio_overlap_ms = overlap;
    auto refused = plan_audio_windows(audio_probe(0, 65'000), policy);
    ASSERT_FALSE(refused.has_value()) << window << "/" << overlap;
    EXPECT_EQ(refused.error().message(), "Invalid audio window policy");
    auto none = plan_audio_windows(MediaProbe{}, policy);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
  }
  // The shortest window and the largest overlap that are still accepted together.
  MediaPolicy edges;
  edges.audio_window_ms = 5'000;
  edges.audio_overlap_ms = 4'999;
  // A stride of 1 ms: windows start at 0 to 3, the last reaching the end.
  auto dense = plan_audio_windows(audio_probe(0, 5'003), edges);
  ASSERT_TRUE(dense.has_value());
  ASSERT_EQ(dense->size(), 4u);
  EXPECT_EQ(dense->back().start_ms, 3u);
  EXPECT_EQ(dense->back().length_ms, 5'000u);
}

TEST(AudioSamples, SecondsTextAndPcmConversion) {
  EXPECT_EQ(ms_to_seconds_text(12'345), "12.345");
  EXPECT_EQ(ms_to_seconds_text(0), "0.000");
  // The milliseconds are padded to three digits; "56.7" would be another time.
  EXPECT_EQ(ms_to_seconds_text(56'007), "56.007");
  EXPECT_EQ(ms_to_seconds_text(4'294'967'295u), "4294967.295");
  // Samples are little-endian: 00 80 is -32,768 and FF 7F is 32,767, both divided by 32,768. The
  // length is passed because the literal begins with a zero byte and would otherwise give an empty
  // string. Dividing by a power of two is exact in float here, so plain equality works.
  const auto samples = pcm16_to_float(std::string("\x00\x80\xFF\x7F\x00\x00\xFF\xFF", 8));
  ASSERT_EQ(samples.size(), 4u);
  EXPECT_EQ(samples[0], -1.0f);
  EXPECT_EQ(samples[1], 0.999969482421875f);
  EXPECT_EQ(samples[2], 0.0f);
  EXPECT_EQ(samples[3], -1.0f / 32768.0f);
}

// ffmpeg stand-ins: each writes what its body says into the output pattern
// (the last argument) and standard error.
class FramesWithScript : public ::testing::Test {
 protected:
  // The scratch root is kept apart from the directory holding the script, so that it can be
  // expected to be completely empty after a failure.
  void SetUp() override { policy_.scratch_dir = scratch_.root(); }
  MediaTools tools(std::string_view body) {
    // The loop leaves the last argument in $last, a pattern ending in frame-%02d.png that the
    // shell's printf fills in: "frame 1" creates an empty frame-01.png. truncate gives a file its
    // size without writing the data.
    const auto ffmpeg = write_script(dir_, "ffmpeg",
                                     "for a; do last=$a; done\n"
                                     "frame() { : > \"$(printf \"$last\" \"$1\")\"; }\n"
                                     "sized() { truncate -s \"$2\" \"$(printf \"$last\" \"$1\")\"; }\n" +
                                         std::string(body));
    // Extraction and audio decoding need no ffprobe; if it were run, /bin/false would fail.
    return MediaTools{ffmpeg, "/bin/false"};
  }
  TempDir dir_;
  TempDir scratch_;
  MediaPolicy policy_;
};

TEST_F(FramesWithScript, FailuresLeaveNoScratchDirectory) {
  const struct {
    const char* name;
    const char* body;
    bool scene;
    const char* error;
  } cases[] = {
      {"frame without showinfo", "frame 1", false, "Decoder did not report genuine frame PTS"},
      {"no frame at all", "echo 'showinfo pts_time:1' >&2", false,
       "Decoder produced no frame at requested timeline position"},
      {"second frame only, single mode", "frame 2; echo 'showinfo pts_time:1' >&2", false,
       "Decoder produced no frame at requested timeline position"},
      {"second frame without its time", "frame 1; frame 2; echo 'showinfo pts_time:1' >&2",
       true, "Decoder did not report genuine frame PTS"},
      {"frame over 8 MiB", "sized 1 8388609; echo 'showinfo pts_time:1' >&2", false,
       "Decoded frame exceeds 8MiB"},
      {"time past the timeline", "frame 1; echo 'showinfo pts_time:99' >&2", false,
       "Frame PTS lies beyond media timeline"},
      {"tool failed", "frame 1; echo broken >&2; exit 1", false, "Decoder failed: broken\n"},
  };
  // Images and reported times have to agree: a frame without a time is refused, and so is a time
  // without a first frame. In scene mode, where two frames may come, the second needs a time of
  // its own. The size case is one byte over 8 MiB, and exit status 1 is a failure even though a
  // frame was written.
  for (const auto& c : cases) {
    auto batch = extract_video_frames(tools(c.body), "clip.mp4", video_probe(10'000), 1'000, c.scene, policy_);
    ASSERT_FALSE(batch.has_value()) << c.name;
    EXPECT_EQ(batch.error().message(), c.error) << c.name;
    // The directory exists before the tool runs, so a failed call has to remove it even when
    // images are already inside.
    EXPECT_TRUE(empty_dir(scratch_.root())) << c.name;
  }
  expect_no_children();
}

TEST_F(FramesWithScript, BatchOwnsItsDirectory) {
  // Frame 1 is exactly 8 MiB, the largest size accepted. The arguments are written one level above
  // the batch directory, in the scratch root, so they can be read after the batch has removed its
  // own files.
  const auto ffmpeg = tools(R"sh(sized 1 8388608; frame 2
echo '[Parsed_showinfo_1 @ 0x5] n:0 pts:1 pts_time:2.5' >&2
echo '[Parsed_showinfo_1 @ 0x5] n:1 pts:2 pts_time:3.25' >&2
echo "$@" > "$(dirname "$last")/../args")sh");
  MediaProbe probe = video_probe(10'000);
  // Reported times run on the source's clock: 2.5 s and 3.25 s less this 500 ms start give 2,000
  // and 2,750.
  probe.start_ms = 500;
  probe.video_stream_index = 3;
  std::filesystem::path dir;
  {
    auto batch = extract_video_frames(ffmpeg, "clip.mp4", probe, 2'000, true, policy_);
    ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
    ASSERT_EQ(batch->frames.size(), 2u);
    EXPECT_EQ(batch->frames[0].pts_ms, 2'000u);
    EXPECT_EQ(batch->frames[1].pts_ms, 2'750u);
    // Copied out so that the path can still be checked once the batch is destroyed at the end of
    // this block.
    dir = batch->scratch.path();
    EXPECT_EQ(dir.parent_path(), scratch_.root());
    EXPECT_TRUE(dir.filename().string().starts_with("trovex-frames-"));
    EXPECT_EQ(batch->frames[0].image, dir / "frame-01.png");
    EXPECT_TRUE(std::filesystem::exists(batch->frames[1].image));
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
  std::ifstream args(scratch_.path("args"));
  std::string line;
  std::getline(args, line);
  // -ss takes the requested 2,000 ms without the 500 ms start, while -copyts keeps source times in
  // the showinfo output, hence the subtraction when they are read. Scene mode selects the first
  // frame and those with a scene score above 0.32, capped by -frames:v 2. The backslashes keep the
  // commas inside the expressions from separating filters.
  EXPECT_EQ(line,
            "-protocol_whitelist file,pipe -nostdin -hide_banner -loglevel info -threads 1 -hwaccel none -copyts "
            "-ss 2.000 -t 1.5 -i clip.mp4 -map 0:3 -an -filter_threads 1 -vf "
            "select=eq(n\\,0)+gt(scene\\,0.32),showinfo,scale=960:960:force_original_aspect_ratio=decrease "
            "-frames:v 2 -fps_mode vfr -threads 1 -y " +
                (dir / "frame-%02d.png").string());
}

TEST_F(FramesWithScript, ScratchDirectoryChoices) {
  // Tools that can't be started show how far a call gets: an error about the directory means that
  // no launch was tried.
  const MediaTools never{"/nonexistent/ffmpeg", "/nonexistent/ffprobe"};
  MediaPolicy relative;
  relative.scratch_dir = "frames/here";
  auto refused = extract_video_frames(never, "clip.mp4", video_probe(10'000), 0, false, relative);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Media scratch directory must be absolute");
  EXPECT_FALSE(std::filesystem::exists("frames"));

  MediaPolicy nested;
  // Missing parents are created. After the failed launch the batch's own directory is gone, but
  // a/b stays.
  nested.scratch_dir = scratch_.path("a/b");
  auto launched = extract_video_frames(never, "clip.mp4", video_probe(10'000), 0, false, nested);
  ASSERT_FALSE(launched.has_value());
  EXPECT_EQ(launched.error().message(), "Launch configured FFmpeg tool");
  EXPECT_TRUE(empty_dir(scratch_.path("a/b")));

  const auto file = scratch_.write("file", "");
  MediaPolicy blocked;
  // A regular file stands where a parent directory is needed, so the directory can't be created.
  blocked.scratch_dir = file / "sub";
  auto cannot = extract_video_frames(never, "clip.mp4", video_probe(10'000), 0, false, blocked);
  ASSERT_FALSE(cannot.has_value());
  EXPECT_EQ(cannot.error().message(), "Create owned media scratch directory");
  EXPECT_TRUE(cannot.error().is_io());
}

TEST_F(FramesWithScript, AudioOutputChecked) {
  const struct {
    const char* body;
    std::uint32_t length_ms;
    const char* error;
  } cases[] = {
      {"printf ''", 1'000, "Empty or invalid decoded PCM audio"},
      {"printf 'abc'", 1'000, "Empty or invalid decoded PCM audio"},
      {"head -c 960001 /dev/zero", 30'000, "Decoder output exceeded byte budget"},
      {"printf ''", 0, "Audio decode window exceeds 30 seconds"},
      {"printf ''", 30'001, "Audio decode window exceeds 30 seconds"},
  };
  // At 30,000 ms the budget is 960,000 bytes: 16,000 samples a second, two bytes each. One byte
  // more is refused, as are empty output and an odd byte count. Lengths of 0 and 30,001 report the
  // window error and not the script's empty output, so the length takes precedence.
  for (const auto& c : cases) {
    auto samples = decode_audio_window(tools(c.body), "song.mp3", 0, c.length_ms, policy_);
    ASSERT_FALSE(samples.has_value()) << c.body;
    EXPECT_EQ(samples.error().message(), c.error) << c.body;
  }
  // Exactly the budget is accepted, and what the tool writes to standard error doesn't end up
  // among the samples.
  auto full = decode_audio_window(tools("head -c 960000 /dev/zero; echo \"$@\" >&2"), "song.mp3", 56'000, 30'000,
                                  policy_);
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  EXPECT_EQ(full->size(), 480'000u);
  expect_no_children();
}

// The real tools on a clip generated for the test.
class RealTools : public ::testing::Test {
 protected:
  // One clip serves the whole suite. Its video frames are 40 ms apart, and its tone is sampled at
  // 44,100 Hz, so audio decoding has to resample it to 16,000.
  static void SetUpTestSuite() {
    clip_dir_ = new TempDir;
    const std::string command =
        "ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc=size=320x240:rate=25:duration=4 "
        "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=4 -c:v mpeg4 -c:a aac -shortest -y '" +
        clip_dir_->path("clip.mp4").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  static void TearDownTestSuite() {
    delete clip_dir_;
    clip_dir_ = nullptr;
  }
  // A fatal failure here keeps the test body from running, so missing tools show up as a failure
  // and not as a skipped test.
  void SetUp() override {
    auto ffmpeg = resolve_media_tools("/usr/bin/ffmpeg", "/usr/bin/ffprobe");
    ASSERT_TRUE(ffmpeg.has_value()) << "ffmpeg and ffprobe are needed";
    tools_ = *ffmpeg;
    policy_.scratch_dir = scratch_.root();
  }
  static std::filesystem::path clip() { return clip_dir_->path("clip.mp4"); }

  // A pointer, so that the directory is made and removed by the suite's set-up and tear-down and
  // not during static initialisation and program exit.
  static TempDir* clip_dir_;
  MediaTools tools_;
  MediaPolicy policy_;
  TempDir scratch_;
};
TempDir* RealTools::clip_dir_ = nullptr;

TEST_F(RealTools, ProbeFramesAndAudio) {
  auto probe = probe_media(tools_, clip(), policy_);
  ASSERT_TRUE(probe.has_value()) << probe.error().to_string();
  EXPECT_TRUE(probe->has_video);
  EXPECT_TRUE(probe->has_audio);
  EXPECT_NEAR(probe->duration_ms, 4'000, 100);
  EXPECT_EQ(probe->width, 320u);
  EXPECT_EQ(probe->height, 240u);

  auto times = plan_frame_timestamps(*probe, policy_);
  ASSERT_TRUE(times.has_value());
  ASSERT_FALSE(times->empty());
  for (bool scene : {false, true}) {
    std::filesystem::path dir;
    {
      auto batch = extract_video_frames(tools_, clip(), *probe, 1'000, scene, policy_);
      ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
      ASSERT_GE(batch->frames.size(), 1u);
      // Scene mode may add a second frame, but whether it does depends on the picture, so one or
      // two are accepted.
      EXPECT_LE(batch->frames.size(), scene ? 2u : 1u);
      EXPECT_NEAR(batch->frames[0].pts_ms, 1'000, 100);
      EXPECT_GT(std::filesystem::file_size(batch->frames[0].image), 0u);
      dir = batch->scratch.path();
    }
    EXPECT_FALSE(std::filesystem::exists(dir));
  }
  EXPECT_TRUE(empty_dir(scratch_.root()));

  auto windows = plan_audio_windows(*probe, policy_);
  ASSERT_TRUE(windows.has_value());
  ASSERT_EQ(windows->size(), 1u);
  auto samples = decode_audio_window(tools_, clip(), 1'000, 2'000, policy_);
  ASSERT_TRUE(samples.has_value()) << samples.error().to_string();
  // 2,000 ms at 16,000 samples a second.
  EXPECT_EQ(samples->size(), 32'000u);
  float peak = 0;
  for (float s : *samples) {
    ASSERT_TRUE(std::isfinite(s));
    peak = std::max(peak, std::fabs(s));
  }
  EXPECT_GT(peak, 0.05f);  // the sine is there
  EXPECT_LE(peak, 1.0f);
  expect_no_children();
}

TEST_F(RealTools, FailuresOfTheRealTools) {
  auto missing = probe_media(tools_, scratch_.path("missing.mp4"), policy_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("Decoder failed: ")) << missing.error().message();

  // Filled in by hand, so that a time of 60,000 ms can be requested far past the 4 s of both the
  // probe and the clip. The seek then finds no picture, and the missing image decides the error.
  MediaProbe beyond;
  beyond.duration_ms = 4'000;
  beyond.has_video = true;
  auto no_frame = extract_video_frames(tools_, clip(), beyond, 60'000, false, policy_);
  ASSERT_FALSE(no_frame.has_value());
  EXPECT_EQ(no_frame.error().message(), "Decoder produced no frame at requested timeline position");
  EXPECT_TRUE(empty_dir(scratch_.root()));

  MediaPolicy in_temp;  // no scratch directory: the system's temporary one
  auto batch = extract_video_frames(tools_, clip(), beyond, 0, false, in_temp);
  ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
  // Without a configured directory the name begins with .tmp in place of trovex-frames-.
  EXPECT_TRUE(batch->scratch.path().filename().string().starts_with(".tmp"));
  EXPECT_EQ(batch->scratch.path().parent_path(), std::filesystem::temp_directory_path());
  expect_no_children();
}

}  // namespace
}  // namespace trovex::media
