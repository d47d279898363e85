/*
 * Drives image and audio embedding through a session whose worker is a scripted fake, then reads
 * back the request lines the fake recorded. Most tests build a FakeWorkerDir, open a session with
 * healthy(), make calls and compare either the error text or the last recorded JSON. Refusal tests
 * combine several wrong inputs, so the message shows which check runs first. The projector file in
 * the fake's directory is shared state: tests rewrite or remove it between calls to see when it is
 * read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json_reader.h"
#include "trovex-media/image/tests/image_fixtures.h"
#include "trovex-semantic/gemma.h"
#include "trovex-semantic/image_preparation.h"
#include "trovex-semantic/tests/fake_worker_fixture.h"

namespace trovex {
namespace {

using testing::FakeWorkerDir;
namespace fixtures = media::testing;

// Needs at least one recorded request, since back() on an empty list is undefined; callers assert
// a successful call first. A line that does not parse marks the test failed and yields an empty
// value.
json::StrictValue last_request(const FakeWorkerDir& fake) {
  auto value = json::parse_strict(fake.requests().back(), 8);
  EXPECT_TRUE(value);
  return value ? std::move(*value) : json::StrictValue{};
}

TEST(GemmaImages, RequestCarriesTheResizedRgbBlock) {
  FakeWorkerDir fake;
  auto session = fake.healthy();
  ASSERT_TRUE(session);
  const std::filesystem::path a = fake.write("a.png", fixtures::make_png(10, 10, 3));
  const std::filesystem::path b = fake.write("b.jpg", fixtures::make_jpeg(1920, 1080));
  const std::vector<std::filesystem::path> paths = {a, b};
  auto vectors = session->embed_images(paths, 70);
  ASSERT_TRUE(vectors) << vectors.error().to_string();
  ASSERT_EQ(vectors->size(), 2u);
  EXPECT_NE((*vectors)[0], (*vectors)[1]);
  // One request per image, in path order.
  ASSERT_EQ(fake.requests().size(), 2u);
  // The last request belongs to b.jpg, because images are sent in path order. Its 1920x1080 pixels
  // arrive as 528x288.
  const json::StrictValue request = last_request(fake);
  EXPECT_EQ(request.last_member("op")->text, "image");
  EXPECT_EQ(request.last_member("width")->unsigned_number, 528u);
  EXPECT_EQ(request.last_member("height")->unsigned_number, 288u);
  EXPECT_EQ(request.last_member("projector")->text, (fake.dir() / "mmproj-embeddinggemma-2-Q8_0.gguf").string());
  // Three bytes per pixel give 528 * 288 * 3 = 456192 bytes. That divides by three, so the base64
  // text has no padding and is 608256 characters long.
  EXPECT_EQ(request.last_member("data")->text.size(), 528u * 288u * 3u / 3u * 4u);
  EXPECT_TRUE(fake.requests()[0].starts_with(R"({"data":")"));
  // The 10x10 image was enlarged to a height of 384. The neighbouring keys also pin the member
  // order, with data first and height before op.
  EXPECT_NE(fake.requests()[0].find(R"(","height":384,"op":"image","projector":")"), std::string::npos);
}

TEST(GemmaImages, ChecksInTheirOrder) {
  FakeWorkerDir fake;
  auto session = fake.healthy();
  ASSERT_TRUE(session);
  const std::filesystem::path image = fake.write("a.png", fixtures::make_png(10, 10, 3));
  // One list serves all cases: first(0) is an empty batch, first(1) a valid one, and the full nine
  // is one path over the limit.
  const std::vector<std::filesystem::path> nine(9, image);
  // The path count comes before the projector and the budget.
  std::filesystem::remove(fake.dir() / kProjectorFileName);
  // Three things are wrong here: the count, the absent projector and the budget of 69. The message
  // names the count, so that check runs first.
  EXPECT_EQ(session->embed_images(std::span(nine).first(0), 69).error().message(),
            "Image batch must contain 1–8 paths");
  EXPECT_EQ(session->embed_images(nine, 69).error().message(), "Image batch must contain 1–8 paths");
  // Then the projector, then the budget.
  EXPECT_TRUE(session->embed_images(std::span(nine).first(1), 69)
                  .error()
                  .message()
                  .starts_with("Missing Google EmbeddingGemma 2 model "));
  // With the projector back in place, the budgets just outside the range, 69 and 1121, are finally
  // reported.
  fake.write(kProjectorFileName, "GGUF media projector of the tests\n");
  for (const std::uint32_t budget : {69u, 1121u}) {
    EXPECT_EQ(session->embed_images(std::span(nine).first(1), budget).error().message(),
              "Image token budget must be 70–1120");
  }
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(session->healthy());
}

TEST(GemmaMedia, ProjectorIsCheckedOncePerSession) {
  FakeWorkerDir fake;
  const std::string projector = "GGUF media projector of the tests\n";
  // Changing one byte keeps the length, so the size check passes and the hash alone can refuse the
  // file.
  std::string broken = projector;
  broken[0] = 'X';
  const float samples[] = {0.25f, -0.5f};

  fake.write(kProjectorFileName, broken);
  auto session = fake.healthy();
  ASSERT_TRUE(session);
  // A failed check is made again at the next request.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(session->embed_audio(samples).error().message(), "EmbeddingGemma 2 model SHA256 mismatch");
  fake.write(kProjectorFileName, projector);
  ASSERT_TRUE(session->embed_audio(samples));
  // Once it passed, the file is not read again in this session...
  fake.write(kProjectorFileName, broken);
  ASSERT_TRUE(session->embed_audio(samples));
  // ...but a new session checks it anew.
  auto next = fake.healthy();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->embed_audio(samples).error().message(), "EmbeddingGemma 2 model SHA256 mismatch");
}

// The worker that replaces a failed GPU worker checks the projector anew.
TEST(GemmaMedia, CpuRestartClearsTheProjectorCheck) {
  FakeWorkerDir fake;
  // The worker started with device auto dies on the second request, which forces a CPU restart in
  // the middle of the session.
  fake.scenario("request 2 auto die");
  auto session = fake.healthy();
  ASSERT_TRUE(session);
  const float samples[] = {0.5f};
  ASSERT_TRUE(session->embed_audio(samples));
  // The new text has another length than the pinned projector, hence the size message below
  // instead of the hash message.
  fake.write(kProjectorFileName, "a projector that changed\n");
  // This request was checked already; it is sent again to the CPU worker.
  ASSERT_TRUE(session->embed_audio(samples));
  ASSERT_EQ(fake.starts().size(), 2u);
  EXPECT_EQ(session->embed_audio(samples).error().message(), "EmbeddingGemma 2 model size mismatch");
}

// With the projector removed, a projector check would report a missing model. Getting the
// unsupported message instead shows that the worker's capability is looked at first.
TEST(GemmaMedia, WorkerWithoutMediaNeverReadsTheProjector) {
  FakeWorkerDir fake;
  fake.scenario(R"(start 1 merge {"media_supported":false})");
  std::filesystem::remove(fake.dir() / kProjectorFileName);
  auto session = fake.healthy();
  ASSERT_TRUE(session);
  const std::string unsupported =
      "Installed embedding worker does not support media; repair/rebuild the native runtime";
  const float sample = 0;
  EXPECT_EQ(session->embed_audio(std::span(&sample, 1)).error().message(), unsupported);
  const std::vector<std::filesystem::path> paths = {fake.write("a.png", fixtures::make_png(10, 10, 3))};
  EXPECT_EQ(session->embed_images(paths, 280).error().message(), unsupported);
}

TEST(GemmaAudio, SampleBoundsAndEncoding) {
  FakeWorkerDir fake;
  auto session = fake.healthy();
  ASSERT_TRUE(session);
  const std::string count = "Audio window must contain 1–480000 mono 16 kHz samples";
  const std::string pcm = "Invalid normalized audio PCM";
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::string message;
  } cases[] = {
      {"empty", {}, count},
      {"one too many", std::vector<float>(480'001, 0.0f), count},
      {"NaN", {0.0f, std::numeric_limits<float>::quiet_NaN()}, pcm},
      {"infinite", {std::numeric_limits<float>::infinity()}, pcm},
      {"above one", {1.0001f}, pcm},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto vector = session->embed_audio(c.samples);
    ASSERT_FALSE(vector);
    EXPECT_EQ(vector.error().message(), c.message);
  }
  EXPECT_TRUE(fake.requests().empty());

  // Both limits are inclusive: 480000 samples is the longest window and -1.0 the lowest sample
  // value.
  const std::vector<float> longest(480'000, -1.0f);
  auto vector = session->embed_audio(longest);
  ASSERT_TRUE(vector) << vector.error().to_string();
  const json::StrictValue request = last_request(fake);
  const std::string& data = request.last_member("data")->text;
  // 480000 samples of four bytes are 1920000 bytes, and base64 turns every three bytes into four
  // characters: 2560000.
  EXPECT_EQ(data.size(), 2'560'000u);
  // Eight characters cover six bytes, which is one whole little-endian sample and the first half
  // of the next.
  EXPECT_EQ(data.substr(0, 8), "AACAvwAA");  // -1.0f is 00 00 80 bf
  EXPECT_EQ(request.last_member("op")->text, "audio");
}

}  // namespace
}  // namespace trovex
