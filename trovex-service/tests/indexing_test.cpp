/*
 * Tests whole indexing runs over text and media against a fake provider, from cutting passages
 * into slices to activating the finished generation. The fixture moves the test index and store
 * into a HybridSearchService, and each test registers files, adjusts the provider, runs a rebuild
 * or build, and then checks the report, the provider's recorded calls and the stored rows. Text
 * errors end the run, while a faulty media file is recorded and the run goes on; a failure of the
 * provider itself ends a media run. Media tests are skipped when no FFmpeg tools are found.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "base/sha256.h"
#include "trovex-service/activation.h"
#include "trovex-service/fingerprint.h"
#include "trovex-service/indexing_run.h"
#include "trovex-service/media_indexing.h"
#include "trovex-media/fingerprint.h"
#include "trovex-service/text_indexing.h"
#include "trovex-service/tests/fake_provider.h"
#include "trovex-service/tests/store_fixture.h"

namespace trovex {
namespace {

using testing::FakeProvider;
using testing::kTestDimensions;
using testing::rows_of;
using testing::StoreTest;

// Slices hold at most 65,536 bytes and overlap by 512, and both edges are moved back to the start
// of a UTF-8 character where needed.
TEST(PassageSlicesTest, CutsOnCharacterBoundariesWithOverlap) {
  const std::string e_acute = "\xc3\xa9";
  struct Case {
    std::string text;
    std::vector<ByteRange> slices;
  };
  // The third text has 65,537 bytes, so its second slice starts at 65,536 - 512 = 65,024. In the
  // fourth the two-byte character occupies 65,535 and 65,536, so the slice ends at 65,535 and the
  // next starts at 65,023. In the last, 65,024 is the second byte of a character, so the start
  // moves back to 65,023.
  const std::vector<Case> cases = {
      {"", {}},
      {std::string(65'536, 'a'), {{0, 65'536}}},
      {std::string(65'537, 'a'), {{0, 65'536}, {65'024, 65'537}}},
      // A character straddling byte 65,536 ends the first slice before it.
      {std::string(65'535, 'a') + e_acute + "b", {{0, 65'535}, {65'023, 65'538}}},
      // The overlap starts on a character's first byte.
      {std::string(65'023, 'a') + e_acute + std::string(600, 'b'), {{0, 65'536}, {65'023, 65'625}}},
  };
  for (const Case& c : cases) {
    auto slices = cut_passage_slices(c.text);
    ASSERT_TRUE(slices) << slices.error().to_string();
    EXPECT_EQ(*slices, c.slices) << c.text.size();
  }
  // Continuation bytes alone offer no character start to cut at. The text is longer than one
  // slice, so a cut is needed, and the function must give up with an error rather than loop.
  auto broken = cut_passage_slices(std::string(70'000, '\x80'));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().to_string(), "UTF-8 slice made no progress");
}

// Runs the indexer on a complete service. The helpers here work on service_, because the fixture's
// own index_ and store_ are empty after SetUp.
class IndexingTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto provider = std::make_unique<FakeProvider>(kTestDimensions);
    // The raw pointer is taken before ownership passes to service_, so that tests can still steer
    // the fake and read its records. It is valid as long as service_.provider is not replaced.
    provider_ = provider.get();
    service_.index = std::move(*index_);
    service_.store = std::move(*store_);
    service_.fingerprint = base_fingerprint();
    service_.provider = std::move(provider);
    // Moving out of an optional leaves it engaged with a moved-from value, so both are reset to
    // make their emptiness visible.
    index_.reset();
    store_.reset();
  }

  static std::string base_fingerprint() { return format_generation_fingerprint("fake-model:rev"); }

  // A file on disk with its row (its extracted digest that of `bytes`) and
  // passages of the given texts.
  std::string add_document(std::string_view name, std::string_view bytes, const std::vector<std::string>& passages) {
    // The passages need not occur in `bytes`. A run compares the digest of the file on disk with
    // the stored one, so a test can pair the content "x" with any passage text.
    const std::string path = tree_.write(name, bytes).string();
    auto file = service_.index.connection.prepare(
        "INSERT INTO files(path,root,filename,content,size,mtime,extension,extracted_sha256) "
        "VALUES(?1,'/r',?2,'',?3,1,'txt',?4)");
    EXPECT_TRUE(file);
    EXPECT_TRUE(file->bind_all(path, std::string(name), static_cast<std::int64_t>(bytes.size()), sha256_hex(bytes)));
    EXPECT_TRUE(file->run());
    // Passages are numbered from 1, in the order given.
    for (std::size_t i = 0; i < passages.size(); ++i) {
      auto passage = service_.index.connection.prepare(
          "INSERT INTO passages(text,file_path,kind,number) VALUES(?1,?2,'line',?3)");
      EXPECT_TRUE(passage);
      EXPECT_TRUE(passage->bind_all(passages[i], path, static_cast<std::int64_t>(i + 1)));
      EXPECT_TRUE(passage->run());
    }
    return path;
  }

  // A media file on disk with its row, size and time as the file has them.
  std::string add_media(std::string_view name, std::string_view bytes) {
    const std::string path = tree_.write(name, bytes).string();
    // Size and time come from the written file itself, so a later build sees the file as unchanged
    // unless a test rewrites it.
    const auto fingerprint = media::fingerprint_media_file(path, 1 << 30);
    EXPECT_TRUE(fingerprint) << fingerprint.error().to_string();
    auto file = service_.index.connection.prepare(
        "INSERT INTO files(path,root,filename,content,size,mtime,extension) VALUES(?1,'/r',?2,'',?3,?4,?5)");
    EXPECT_TRUE(file);
    // Takes what follows the last dot, without the dot: "clip.mkv" gives "mkv".
    const std::string extension = std::string(name.substr(name.rfind('.') + 1));
    EXPECT_TRUE(file->bind_all(path, std::string(name), static_cast<std::int64_t>(fingerprint->size),
                               fingerprint->mtime_ns, extension));
    EXPECT_TRUE(file->run());
    return path;
  }

  std::string sql(std::string_view text) { return rows_of(service_.store.connection, text); }

  // The fingerprint is checked after failed runs as well, since a run changes it for its own
  // duration and must restore it on every way out.
  Result<SemanticIndexReport> rebuild() {
    auto report = rebuild_text_generation(service_);
    EXPECT_EQ(service_.fingerprint, base_fingerprint()) << "the run must put the fingerprint back";
    return report;
  }

  // Returns "succeeded" for a run without error, so a test can compare either outcome with a
  // single string.
  std::string rebuild_error() {
    auto report = rebuild();
    return report ? "succeeded" : report.error().to_string();
  }

  HybridSearchService service_;
  FakeProvider* provider_ = nullptr;
};

// One-byte windows turn the passage into ten windows. A batch size of 0 is raised to 1 and 32 is
// lowered to 8, giving batches of 8 and 2, while 3 is used as it stands.
TEST_F(IndexingTest, BatchesAreClampedAndOrdinalsRunOnAcrossThem) {
  add_document("a.txt", "x", {"0123456789"});
  provider_->window_bytes = 1;
  struct Case {
    std::size_t batch_size;
    std::vector<std::size_t> batches;
  };
  const std::vector<Case> cases = {
      {0, std::vector<std::size_t>(10, 1)},
      {32, {8, 2}},
      {3, {3, 3, 3, 1}},
  };
  // The active pointer is cleared before the generations are deleted, so semantic_meta does not
  // name a row that is gone.
  for (const Case& c : cases) {
    // A fresh generation each time: nothing to reuse.
    service_.store.connection.execute("UPDATE semantic_meta SET active_generation=NULL").value();
    service_.store.connection.execute("DELETE FROM semantic_generations").value();
    provider_->batch_size = c.batch_size;
    provider_->batches.clear();
    auto report = rebuild();
    ASSERT_TRUE(report) << report.error().to_string();
    EXPECT_EQ(provider_->batches, c.batches);
    EXPECT_EQ(report->document_inference_calls, c.batches.size());
    EXPECT_EQ(report->chunks, 10u);
    // Ordinals go on from 0 to 9 whatever the batch size; starting again at 0 in each batch would
    // give several chunks of a passage the same ordinal.
    EXPECT_EQ(sql("SELECT group_concat(ordinal||':'||start_byte||'-'||end_byte||'='||snippet,' ') FROM "
                  "(SELECT * FROM semantic_chunks ORDER BY ordinal)"),
              "0:0-1=0 1:1-2=1 2:2-3=2 3:3-4=3 4:4-5=4 5:5-6=5 6:6-7=6 7:7-8=7 8:8-9=8 9:9-10=9\n");
  }
}

// The text has 65,636 bytes and is cut into two slices. The provider sees the second as a text of
// its own with 612 bytes, so its window from 0 to 612 has to be shifted by 65,024 before it is
// stored.
TEST_F(IndexingTest, WindowOffsetsAreStoredRelativeToThePassage) {
  const std::string text = std::string(65'536, 'a') + std::string(100, 'b');
  add_document("long.txt", "x", {text});
  auto report = rebuild();
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(provider_->planned.size(), 2u);
  EXPECT_EQ(sql("SELECT ordinal,start_byte,end_byte,length(snippet) FROM semantic_chunks ORDER BY ordinal"),
            "0|0|65536|65536\n1|65024|65636|612\n");
}

// Each limit is tested with the largest passage that fits and with one that is a single unit
// larger.
TEST_F(IndexingTest, BudgetsOfOnePassage) {
  // One byte per window makes the number of bytes equal to the number of windows.
  provider_->window_bytes = 1;
  add_document("windows.txt", "x", {std::string(kMaxPassageWindows, 'w')});
  auto fits = rebuild();
  ASSERT_TRUE(fits) << fits.error().to_string();
  EXPECT_EQ(fits->chunks, kMaxPassageWindows);

  add_document("more.txt", "x", {std::string(kMaxPassageWindows + 1, 'w')});
  EXPECT_EQ(rebuild_error(), "Passage exceeds 2048 semantic window budget");

  // The oversized passage would fail every later run, so the corpus is emptied before the byte
  // limit is tested.
  service_.index.connection.execute("DELETE FROM passages").value();
  service_.index.connection.execute("DELETE FROM files").value();
  // With one-byte windows a 2 MiB passage would break the window budget first and hide the byte
  // limit.
  provider_->window_bytes = 0;
  add_document("big.txt", "x", {std::string(kMaxServicePassageBytes, 'b')});
  EXPECT_EQ(rebuild_error(), "succeeded");
  add_document("bigger.txt", "x", {std::string(kMaxServicePassageBytes + 1, 'b')});
  EXPECT_EQ(rebuild_error(), "Passage exceeds 2 MiB service byte budget");
}

// The windows returned by the provider are checked against the passage before anything is stored.
// A bad one ends the run, marks the task as failed with the message, and leaves no chunks for that
// passage.
TEST_F(IndexingTest, AWindowOutsideItsPassageFailsTheRunAndLeavesNoChunk) {
  add_document("a.txt", "x", {"first passage"});
  const std::string e_acute = "\xc3\xa9";
  const std::string second = "caf" + e_acute + " au lait";
  add_document("b.txt", "y", {second});
  provider_->window_bytes = 3;
  // Both edits look for "caf" first, so the passage of a.txt is encoded normally. In the first
  // edit the text does equal bytes 0 to 4, but the accented character occupies bytes 3 and 4, so
  // offset 4 is not a character boundary.
  const std::vector<std::function<void(std::vector<TextWindow>&)>> edits = {
      // Ends inside the two-byte character.
      [](std::vector<TextWindow>& windows) {
        if (windows[0].text.starts_with("caf")) windows[0] = {"caf\xc3", 0, 4};
      },
      // Text that is not the passage's bytes at its offsets.
      [](std::vector<TextWindow>& windows) {
        if (windows[0].text.starts_with("caf")) windows[0].text = "cae";
      },
  };
  for (const auto& edit : edits) {
    provider_->edit_windows = edit;
    EXPECT_EQ(rebuild_error(), "Window does not match passage source range");
    EXPECT_EQ(sql("SELECT count(*) FROM semantic_chunks WHERE path LIKE '%/b.txt'"), "0\n");
    EXPECT_EQ(sql("SELECT state,message FROM semantic_tasks WHERE path LIKE '%/b.txt'"),
              "failed|Window does not match passage source range\n");
  }
  // The generation stays as staging; the next run resumes it.
  provider_->edit_windows = nullptr;
  auto report = rebuild();
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_TRUE(report->resumed);
  // a.txt was finished before the failure and is reused, which leaves only b.txt to encode.
  EXPECT_EQ(report->reused_sources, 1u);
  EXPECT_EQ(report->encoded_sources, 1u);
}

// Stored passages describe the bytes as they were extracted, so embedding them after the file has
// changed would index outdated text. The empty `planned` list shows that this is checked before
// the provider is asked for windows.
TEST_F(IndexingTest, DocumentChangedSinceIndexingFailsOnItsFirstPassage) {
  const std::string path = add_document("doc.txt", "as indexed", {"one", "two"});
  tree_.write("doc.txt", "changed on disk");
  EXPECT_EQ(rebuild_error(),
            "Document bytes differ from extracted passages; reindex the folder before semantic indexing");
  EXPECT_TRUE(provider_->planned.empty());
}

// The passage of white space is not counted, which leaves two. photo.jpg lies on disk without a
// row in `files`, so the run does not see it.
TEST_F(IndexingTest, TextOnlyRunReportsNoMediaAndActivates) {
  add_document("a.txt", "x", {"alpha", " \n ", "beta"});
  tree_.write("photo.jpg", "not really a picture");
  auto report = rebuild();
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->passages, 2u);
  EXPECT_EQ(report->media_files, 0u);
  EXPECT_EQ(report->media_failures, 0u);
  EXPECT_TRUE(report->failures.empty());
  // Text-only runs use a fingerprint with a suffix, so their generation is not taken for one that
  // covers media.
  EXPECT_EQ(report->model_fingerprint, base_fingerprint() + ":text-only");
  EXPECT_EQ(sql("SELECT active_generation FROM semantic_meta"), fmt::format("{}\n", report->generation));
  EXPECT_EQ(sql("SELECT count(*),ann_sha256 IS NOT NULL FROM semantic_generations"), "1|1\n");
  // The built graph is kept ready in memory.
  ASSERT_TRUE(service_.store.cached_graph);
  EXPECT_EQ(service_.store.cached_graph->generation, report->generation);
  // One graph entry per chunk: "alpha" and "beta".
  EXPECT_EQ(service_.store.cached_graph->graph->index.size(), 2u);
}

// `held` has to stay in scope during the run, as its destruction would give up the lock. No
// generation exists afterwards, so the lock is taken before preparation writes anything.
TEST_F(IndexingTest, ASecondRunWhileTheLockIsHeldIsRefused) {
  add_document("a.txt", "x", {"alpha"});
  auto held = acquire_rebuild_lock(service_.store);
  ASSERT_TRUE(held);
  EXPECT_EQ(rebuild_error(), "Another semantic rebuild is running: Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(sql("SELECT count(*) FROM semantic_generations"), "0\n");
}

// The FFmpeg tools on the search path, when there are any.
std::optional<media::MediaTools> system_media_tools() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  // Goes through the directories in order, so "/a:/b" tries /a and then /b, and both tools must
  // come from the same one. Without a further colon `rest` becomes empty, which ends the loop.
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::filesystem::path dir(std::string(rest.substr(0, colon)));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    auto tools = media::resolve_media_tools(dir / "ffmpeg", dir / "ffprobe");
    if (tools) return *tools;
  }
  return std::nullopt;
}

// A clip made by ffmpeg itself: a test picture, and a tone when `audio`.
void make_clip(const media::MediaTools& tools, const std::filesystem::path& out, int seconds, bool audio) {
  // The paths are put in single quotes for the shell, so they must not contain one themselves.
  std::string command = fmt::format("'{}' -hide_banner -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=10",
                                    tools.ffmpeg.string());
  if (audio) command += " -f lavfi -i sine=frequency=440:sample_rate=16000 -c:a pcm_s16le";
  // The generated sources have no end of their own, so -t is what makes ffmpeg stop.
  command += fmt::format(" -t {} -c:v mpeg4 '{}'", seconds, out.string());
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Adds the real media tools to the indexing fixture; the embeddings still come from the fake
// provider.
class MediaIndexingTest : public IndexingTest {
 protected:
  void SetUp() override {
    IndexingTest::SetUp();
    const auto tools = system_media_tools();
    // Skipping in SetUp also skips the test body, so tests do not run with an empty tools_.
    if (!tools) GTEST_SKIP() << "ffmpeg and ffprobe are not on the search path";
    tools_ = *tools;
  }

  // Like rebuild(), but for the run that covers media, with the default policy.
  Result<SemanticIndexReport> build() {
    auto report = build_semantic_generation(service_, tools_, media::MediaPolicy{});
    EXPECT_EQ(service_.fingerprint, base_fingerprint());
    return report;
  }

  // A generated clip, registered as an indexed file.
  std::string add_clip(std::string_view name, int seconds, bool audio) {
    // The prefix goes in front so that the extension stays last, since ffmpeg chooses the
    // container format by it.
    const std::filesystem::path scratch = tree_.path("made-" + std::string(name));
    make_clip(tools_, scratch, seconds, audio);
    std::ifstream in(scratch, std::ios::binary);
    // The extra parentheses keep the line from being parsed as a function declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(scratch);
    // Writing the bytes again through add_media gives the row the size and time of the final file,
    // not those of the scratch file.
    return add_media(name, bytes);
  }

  media::MediaTools tools_;
};

// The five-second clip gives several frames but a single audio window. With n image calls the
// frames take the ordinals 0 to n-1 and the audio chunk takes n.
TEST_F(MediaIndexingTest, FramesThenAudioWindowsOfOneFile) {
  add_clip("clip.mkv", 5, true);
  auto report = build();
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->media_files, 1u);
  EXPECT_EQ(report->encoded_sources, 1u);
  EXPECT_EQ(report->audio_inference_calls, 1u);
  EXPECT_EQ(report->chunks, report->image_inference_calls + 1);
  // Frame ordinals first, then the audio window's; times in milliseconds
  // and seconds with three decimals.
  const std::string rows = sql(
      "SELECT ordinal,kind,source_type,number,snippet FROM semantic_chunks ORDER BY ordinal");
  EXPECT_TRUE(rows.starts_with("0|timestamp_ms|video|0|video content at 0.000 seconds\n")) << rows;
  EXPECT_TRUE(rows.ends_with(fmt::format("{}|timestamp_ms|audio|0|audio content at 0.000 seconds\n",
                                         report->image_inference_calls)))
      << rows;
  // Each frame has its own timestamp, so no moment is embedded twice.
  EXPECT_EQ(sql("SELECT count(DISTINCT number) FROM semantic_chunks WHERE source_type='video'"),
            fmt::format("{}\n", report->image_inference_calls));
  // The hash belongs to the file, so frame and audio chunks share it.
  EXPECT_EQ(sql("SELECT count(DISTINCT content_hash) FROM semantic_chunks"), "1\n");
}

// A file that cannot be read or decoded costs only itself: the failure is reported and stored, and
// the generation still becomes active with silent.mkv in it.
TEST_F(MediaIndexingTest, FailedFilesAreRecordedAndTheRunActivates) {
  add_media("empty.jpg", "");
  add_media("notes.mp3", "not audio at all");
  add_clip("silent.mkv", 3, false);
  // Indexed, then gone: it cannot even be fingerprinted.
  const std::string gone = add_media("gone.webp", "bytes");
  std::filesystem::remove(gone);
  auto report = build();
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->media_files, 1u);
  EXPECT_EQ(report->media_failures, 3u);
  ASSERT_EQ(report->failures.size(), 3u);
  EXPECT_TRUE(report->failures[0].path.ends_with("/empty.jpg"));
  EXPECT_TRUE(report->failures[1].path.ends_with("/notes.mp3"));
  // gone.webp comes last although notes.mp3 follows it by name, so the list is not sorted by path.
  EXPECT_EQ(report->failures[2].message, "No such file or directory (os error 2)");
  // A clip without a sound track is not a failure; its chunks are its frames alone.
  EXPECT_EQ(report->audio_inference_calls, 0u);
  EXPECT_EQ(report->chunks, report->image_inference_calls);
  EXPECT_EQ(sql("SELECT count(*) FROM semantic_media_errors WHERE generation=(SELECT active_generation FROM "
                "semantic_meta)"),
            "3\n");
  EXPECT_EQ(sql("SELECT state FROM semantic_tasks WHERE path LIKE '%/empty.jpg'"), "failed\n");
}

// The report lists at most 1000 failures to stay bounded, while the count and the stored rows
// cover all 1001. Numbering starts at 0, so the last one listed is broken0999.
TEST_F(MediaIndexingTest, OnlyTheFirstThousandFailuresAreListed) {
  for (int i = 0; i < 1001; ++i) add_media(fmt::format("broken{:04}.png", i), "");
  auto report = build();
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->media_failures, 1001u);
  ASSERT_EQ(report->failures.size(), SemanticIndexReport::kMaxListedFailures);
  EXPECT_TRUE(report->failures.back().path.ends_with("/broken0999.png"));
  EXPECT_EQ(sql("SELECT count(*) FROM semantic_media_errors"), "1001\n");
}

// When the provider fails, the fault does not lie with the file, so the run stops without a media
// error row and the earlier generation stays active.
TEST_F(MediaIndexingTest, AnInferenceFailureEndsTheRunAndKeepsThePriorGeneration) {
  add_document("a.txt", "x", {"alpha"});
  auto first = rebuild();
  ASSERT_TRUE(first) << first.error().to_string();
  add_clip("long.mkv", 7, false);
  // Fails after the first image call, so the last check also covers frames that were already
  // embedded: none of them may remain.
  provider_->fail_image_call = 3;
  auto report = build();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().to_string(), "Media inference failed: worker refused the image");
  EXPECT_TRUE(is_inference_failure(report.error()));
  EXPECT_EQ(sql("SELECT active_generation FROM semantic_meta"), fmt::format("{}\n", first->generation));
  EXPECT_EQ(sql("SELECT state FROM semantic_tasks WHERE path LIKE '%/long.mkv'"), "failed\n");
  EXPECT_EQ(sql("SELECT count(*) FROM semantic_media_errors"), "0\n");
  EXPECT_EQ(sql("SELECT count(*) FROM semantic_chunks WHERE source_type!='text'"), "0\n");
}

// Unlike a changed document, a changed media file does not end the run; it is listed as a failure
// and the provider gets no image from it.
TEST_F(MediaIndexingTest, AFileChangedSinceIndexingFailsBeforeAnyEmbedding) {
  const std::string path = add_media("pic.png", "old bytes");
  // The new content is longer, so the size differs even if both writes get the same modification
  // time.
  tree_.write("pic.png", "new bytes, longer");
  auto report = build();
  ASSERT_TRUE(report) << report.error().to_string();
  ASSERT_EQ(report->failures.size(), 1u);
  EXPECT_EQ(report->failures[0].message, "Media metadata file changed since indexing");
  EXPECT_EQ(provider_->image_calls, 0u);
}

}  // namespace
}  // namespace trovex
