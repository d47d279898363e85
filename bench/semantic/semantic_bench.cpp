// Embedding runtime costs, one measurement per process. run_semantic_bench.sh
// drives it and sets the figures beside sha256sum and cat.
//
//   trovex_semantic_bench verify FILE BYTES SHA256 REPEATS  pinned-file check
//   trovex_semantic_bench roundtrip FAKE_WORKER REPEATS      query round trips, fake answering at once
//   trovex_semantic_bench cat-echo BYTES REPEATS             one line through `cat`, the floor
//   trovex_semantic_bench decode-answer REPEATS              parse and check one query answer line
//   trovex_semantic_bench image FILE BUDGET REPEATS          decode, orient, resize, Base64
//   trovex_semantic_bench full-decode FILE REPEATS           a whole-image decode of the same file
#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/platform/process.h"
#include "bench/bench_support.h"
#include "base/sha256.h"
#include "trovex-media/image/image_decoder.h"
#include "trovex-semantic/gemma.h"
#include "trovex-semantic/image_preparation.h"
#include "trovex-semantic/pinned_files.h"

namespace {

using namespace trovex;
using namespace trovex::bench;

// Runs `body` `repeats` times; prints median, 95th percentile and best in
// `unit` ("ms" or "us").
void measure(const char* name, int repeats, const std::function<void()>& body, bool micros = false) {
  // Each repeat leaves one sample here, kept as a double so that fractions of a unit survive the
  // conversion from the clock's own ticks.
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    const auto start = Clock::now();
    body();
    const auto elapsed = Clock::now() - start;
    times.push_back(micros ? std::chrono::duration<double, std::micro>(elapsed).count()
                           : std::chrono::duration<double, std::milli>(elapsed).count());
  }
  std::sort(times.begin(), times.end());
  // For an even number of samples this takes the upper of the two middle ones: with 10 repeats it
  // is index 5. At least one repeat is needed, since an empty vector has no element to read.
  const double median = times[times.size() / 2];
  // The index rounds down: 200 repeats read index 190, while 10 repeats read index 9, which is the
  // slowest sample.
  const double p95 = times[std::min(times.size() - 1, times.size() * 95 / 100)];
  const char* unit = micros ? "us" : "ms";
  std::printf("%s median_%s=%.1f p95_%s=%.1f best_%s=%.1f peak_rss_kib=%ld\n", name, unit, median, unit, p95, unit,
              times.front(), peak_rss_kib());
}

// The check of the result sits inside the timed body along with the call. Times come out in
// milliseconds because `micros` keeps its default.
int verify(const char* file, std::uint64_t bytes, const std::string& digest, int repeats) {
  measure("verify_pinned_model_file", repeats,
          [&] { check(verify_pinned_model_file(file, bytes, digest), "verify"); });
  return 0;
}

// Sets up a small model folder, starts a session on it with the fake worker, and times single
// queries over that one session, so starting the runtime is not part of any sample.
int roundtrip(const std::filesystem::path& fake, int repeats) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "trovex-semantic-bench";
  std::filesystem::create_directories(dir);
  // The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before the runtime starts.
  std::ofstream(dir / "fake-worker-scenario") << "log off\ncache on\n";
  const std::string model = "bench model\n";
  std::ofstream(dir / kTextModelFileName) << model;
  EmbeddingRuntimeOptions options;
  // Size and digest come from the same string that was written to the file, so the pin agrees with
  // what is on disk.
  options.pins.text_model = {std::string(kTextModelFileName), model.size(), sha256_hex(model)};
  auto session = check(start_embedding_runtime(dir, fake, 2, true, true, options), "start");
  // Fifty unmeasured queries first keep one-time costs out of the samples.
  for (int i = 0; i < 50; ++i) check(session->embed_query("warm up query"), "query");
  measure("query_round_trip", repeats, [&] { check(session->embed_query("find the config loader"), "query"); },
          true);
  // The session ends before the folder it was started on is deleted.
  session.reset();
  std::filesystem::remove_all(dir);
  return 0;
}

// `bytes` counts the newline: 100 gives 99 letters and one newline. It must be at least 1, because
// the subtraction is unsigned.
int cat_echo(std::size_t bytes, int repeats) {
  platform::SpawnOptions options;
  options.executable = "/bin/cat";
  auto child = check(platform::ChildProcess::spawn(options), "spawn cat");
  const std::string line = std::string(bytes - 1, 'x') + "\n";
  std::string buffer(65'536, '\0');
  // One read may return only part of the line, so the loop counts bytes until the whole line is
  // back. Nothing is then left in the pipe to shorten the next repeat.
  auto once = [&] {
    check(platform::write_all(child.stdin_pipe().get(), line, nullptr), "write");
    std::size_t got = 0;
    while (got < line.size()) got += check(platform::read_some(child.stdout_pipe().get(), buffer.data(), buffer.size(), nullptr), "read");
  };
  for (int i = 0; i < 50; ++i) once();
  // The temporary string behind c_str() lives until the end of this full expression, so the name
  // stays valid while measure prints it.
  measure(("cat_echo_" + std::to_string(bytes)).c_str(), repeats, once, true);
  return 0;
}

// An answer as the fake worker writes it: 768 values of 17 significant digits.
int decode_answer(int repeats) {
  std::string line = R"({"device":"cpu","ok":true,"vectors":[[)";
  // Each value has the magnitude 1/sqrt(768), about 0.0361, so the 768 squares add up to 1 and the
  // vector has unit length whatever the signs are.
  const double value = 1.0 / std::sqrt(768.0);
  // The longest piece is a comma, a minus sign and 20 characters of number, 23 bytes with the
  // terminating NUL, so 32 are enough.
  char number[32];
  for (std::size_t i = 0; i < kEmbeddingDimensions; ++i) {
    std::snprintf(number, sizeof number, "%s%.17g", i ? "," : "", (i % 2 ? 1 : -1) * value);
    line += number;
  }
  line += "]]}\n";
  std::printf("answer_bytes=%zu\n", line.size());
  measure("parse_and_validate_answer", repeats, [&] {
    auto parsed = json::parse_strict(line, kMaxWorkerJsonDepth);
    if (!parsed) die("parse");
    // The line holds one vector, hence the 1.
    check(validate_embedding_batch(*parsed, 1), "validate");
  }, true);
  return 0;
}

// `size` lives outside the body so that the length from the last repeat can be printed after the
// timing. Base64 gives 4 characters for 3 bytes, so 3,000 bytes of pixels become 4,000 characters.
int image(const char* file, std::uint32_t budget, int repeats) {
  std::size_t size = 0;
  measure("prepare_image_and_base64", repeats, [&] {
    PreparedImage prepared = check(prepare_image(file, budget), "prepare");
    size = base64_encode(std::string_view(reinterpret_cast<const char*>(prepared.rgb.data()), prepared.rgb.size()))
               .size();
  });
  std::printf("base64_chars=%zu\n", size);
  return 0;
}

int full_decode(const char* file, int repeats) {
  // Source and decoder are made anew in every repeat, so opening the file counts towards each
  // sample.
  measure("full_decode", repeats, [&] {
    auto source = check(media::ImageSource::open(file, kMaxImageFileBytes), "open");
    media::ImageLimits limits;
    // Sets the allocation limit to 1 GiB; the other limits keep their defaults.
    limits.max_alloc_bytes = 1ULL << 30;
    auto decoder = check(media::ImageDecoder::create(source, limits), "decoder");
    check(decoder.decode(), "decode");
  });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Leaves out the program name, so args[0] is the mode and args[1] is the same text as argv[2].
  // Each mode asks for an exact argument count; anything else falls through to the usage message.
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "verify") return verify(argv[2], std::stoull(args[2]), args[3], std::stoi(args[4]));
  if (args.size() == 3 && args[0] == "roundtrip") return roundtrip(args[1], std::stoi(args[2]));
  if (args.size() == 3 && args[0] == "cat-echo") return cat_echo(std::stoull(args[1]), std::stoi(args[2]));
  if (args.size() == 2 && args[0] == "decode-answer") return decode_answer(std::stoi(args[1]));
  if (args.size() == 4 && args[0] == "image") return image(argv[2], static_cast<std::uint32_t>(std::stoul(args[2])), std::stoi(args[3]));
  if (args.size() == 3 && args[0] == "full-decode") return full_decode(argv[2], std::stoi(args[2]));
  die("usage: see the top of semantic_bench.cpp");
}
