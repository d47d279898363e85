// Media preparation costs, one measurement per process so that its peak
// resident size is its own. run_media_bench.sh drives it and sets the figures
// beside sha256sum and the FFmpeg tools run directly.
//
//   trovex_media_bench fingerprint FILE REPEATS
//   trovex_media_bench probe|frame|scene|audio|prepare FFMPEG FFPROBE CLIP REPEATS
//   trovex_media_bench validate|plain-decode IMAGE REPEATS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include "bench/bench_support.h"
#include "trovex-media/fingerprint.h"
#include "trovex-media/frames.h"
#include "trovex-media/image_check.h"
#include "trovex-media/probe.h"

namespace {

using namespace trovex;
using namespace trovex::media;
using namespace trovex::bench;

// Runs `body` `repeats` times and prints the median, mean and best in ms.
void measure(const char* name, int repeats, const std::function<void()>& body, double bytes = 0) {
  // `repeats` must be at least 1, which main checks; with no samples the median and the best would
  // have nothing to read.
  std::vector<double> ms;
  for (int i = 0; i < repeats; ++i) {
    const auto start = Clock::now();
    body();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  // For an even count this is the upper of the two middle values: with 4 runs it is index 2, the
  // third smallest.
  const double median = ms[ms.size() / 2];
  double sum = 0;
  for (double m : ms) sum += m;
  std::printf("%s median_ms=%.2f mean_ms=%.2f best_ms=%.2f", name, median, sum / static_cast<double>(ms.size()),
              ms.front());
  // 500,000,000 bytes at a median of 250 ms are 500 / 0.25 = 2000 MB/s.
  if (bytes > 0) std::printf(" median_MBps=%.0f", bytes / 1e6 / (median / 1e3));
  // The peak covers the process's whole life, set-up included, and leaves out child processes.
  std::printf(" peak_rss_kib=%ld\n", peak_rss_kib());
}

// A plain decode with the libraries' own defaults, for comparison.
void plain_decode(const std::string& path) {
  // Chosen by the name's ending alone, in lower case; any other name is read as JPEG.
  if (path.ends_with(".png")) {
    png_image image{};
    // libpng compares this field with its own version and refuses the image when they differ.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) die("png open");
    // Set after the header is read, which fills in the size, and before PNG_IMAGE_SIZE, which
    // depends on it: 4 by 2 pixels in RGB need 24 bytes.
    image.format = PNG_FORMAT_RGB;
    std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) die("png decode");
    png_image_free(&image);
    return;
  }
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) die("open");
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  // The error manager must be in place before the decoder is created, as creation can fail too.
  // The standard handler prints a message and exits on a fatal error, so the calls below check
  // nothing.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, file);
  jpeg_read_header(&cinfo, TRUE);
  // Must come after jpeg_read_header, which sets the default colour space, and before
  // decompression starts.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  // The output size is known only once decompression has started. The size_t operand makes the
  // whole product that wide.
  std::vector<unsigned char> pixels(std::size_t{cinfo.output_width} * cinfo.output_height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    // jpeg_read_scanlines advances output_scanline, which moves `row` on through the buffer and
    // ends the loop.
    JSAMPROW row = &pixels[std::size_t{cinfo.output_scanline} * cinfo.output_width * 3];
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  std::fclose(file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) die("usage: see the comment at the top of media_bench.cpp");
  const std::string_view mode = argv[1];
  // The repeat count is the last argument in every mode. Text that is not a number gives 0 and is
  // refused below.
  const int repeats = std::atoi(argv[argc - 1]);
  if (repeats < 1) die("repeats must be positive");

  if (mode == "fingerprint") {
    const std::string file = argv[2];
    std::uint64_t size = 0;
    // `check` exits on a failure, so a failed pass never becomes a sample.
    measure("fingerprint", repeats, [&] { size = check(fingerprint_media_file(file, MediaPolicy{}.max_file_bytes), "fingerprint").size; },
            static_cast<double>(std::filesystem::file_size(file)));
    (void)size;
    return 0;
  }
  if (mode == "validate" || mode == "plain-decode") {
    const std::string image = argv[2];
    if (mode == "validate")
      measure("validate", repeats, [&] { check(validate_image_file(image), "validate"); });
    else
      measure("plain-decode", repeats, [&] { plain_decode(image); });
    return 0;
  }
  if (argc < 6) die("tool modes take FFMPEG FFPROBE CLIP REPEATS");
  const MediaTools tools = check(resolve_media_tools(argv[2], argv[3]), "tools");
  const std::filesystem::path clip = argv[4];
  const MediaPolicy policy;
  // Probed once outside the timing, so the frame modes measure extraction alone, and probe mode
  // has one untimed pass before its samples.
  const MediaProbe probe = check(probe_media(tools, clip, policy), "probe");
  if (mode == "probe") {
    measure("probe_media", repeats, [&] { check(probe_media(tools, clip, policy), "probe"); });
  } else if (mode == "frame" || mode == "scene") {
    // Both modes ask for the same time, 30,000 ms, and differ only in the scene flag.
    measure(mode == "frame" ? "extract_video_frames" : "extract_video_frames_scene", repeats,
            [&] { check(extract_video_frames(tools, clip, probe, 30'000, mode == "scene", policy), "frames"); });
  } else if (mode == "audio") {
    // The window starts at 28,000 ms and lasts 30,000 ms, so it reaches to 58 s.
    measure("decode_audio_window", repeats, [&] { check(decode_audio_window(tools, clip, 28'000, 30'000, policy), "audio"); });
  } else if (mode == "prepare") {
    // What the semantic run does for one file: probe, every planned time in
    // scene mode (the scene budget of 120 is not reached), every window.
    std::size_t frames = 0, windows = 0, samples = 0;
    measure("whole_preparation", repeats, [&] {
      // Reset on every pass, so the totals printed at the end are those of the last pass, not a
      // sum over the repeats.
      frames = windows = samples = 0;
      // Probed again inside the timed body, because the figure is to cover the whole preparation.
      const MediaProbe p = check(probe_media(tools, clip, policy), "probe");
      for (std::uint32_t t : check(plan_frame_timestamps(p, policy), "plan frames")) {
        FrameBatch batch = check(extract_video_frames(tools, clip, p, t, true, policy), "frames");
        frames += batch.frames.size();
      }
      for (const AudioWindow& w : check(plan_audio_windows(p, policy), "plan audio")) {
        samples += check(decode_audio_window(tools, clip, w.start_ms, w.length_ms, policy), "audio").size();
        ++windows;
      }
    });
    std::printf("whole_preparation frames=%zu windows=%zu samples=%zu\n", frames, windows, samples);
  } else {
    // Reached only after the tools are resolved and the clip is probed, so an error in either is
    // reported before a wrong mode name.
    die("unknown mode");
  }
  return 0;
}
