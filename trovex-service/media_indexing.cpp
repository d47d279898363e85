/*
 * Turns the media files of the index into vector chunks of one generation. Each file is
 * fingerprinted, gets a started task, and is then either reused from earlier work or encoded as a
 * still image, video frames or audio windows. An ordinary error costs only that file: its chunks
 * are dropped, the error is recorded and the chunk count is put back. An inference error ends the
 * whole run, and the error's kind is what tells the two apart. The report's chunk count is shared
 * with the text phase, so the chunk budget covers the generation rather than one file.
 */
#include "trovex-service/media_indexing.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include <fmt/format.h>

#include "base/text.h"
#include "trovex-core/reconcile/lookups.h"
#include "trovex-media/frames.h"
#include "trovex-media/image_check.h"
#include "trovex-media/media_kind.h"
#include "trovex-service/planning.h"
#include "trovex-service/source_task.h"
#include "trovex-service/store/donor.h"
#include "trovex-service/store/tasks.h"

namespace trovex {

namespace {

// The store's own tolerance; the worker checks its answers more tightly.
constexpr float kNormTolerance = 0.001F;

// Rowid and path must both match, along with size and time, so a row reused for another path does
// not pass.
constexpr std::string_view kFileUnchanged =
    "SELECT EXISTS(SELECT 1 FROM files WHERE rowid=?1 AND path=?2 AND size=?3 AND mtime=?4)";
// The path, ?4, is used twice: stored in the chunk and used to look up the file's change revision
// at the moment of insertion. The byte range is 0 to 0, as media has no text offsets.
constexpr std::string_view kInsertMediaChunk =
    "INSERT INTO semantic_chunks(generation,passage_id,ordinal,path,kind,number,content_hash,start_byte,end_byte,"
    "snippet,vector,source_type,file_size,file_mtime,file_change_revision) VALUES(?1,?2,?3,?4,?5,?6,?7,0,0,?8,?9,"
    "?10,?11,?12,(SELECT change_revision FROM files WHERE path=?4))";
// Text chunks of the same path are left alone.
constexpr std::string_view kDropMediaChunks =
    "DELETE FROM semantic_chunks WHERE generation=?1 AND path=?2 AND source_type!='text'";
constexpr std::string_view kRecordMediaError =
    "INSERT OR REPLACE INTO semantic_media_errors(generation,path,message) VALUES(?1,?2,?3)";

std::int64_t as_sql(std::uint64_t value) { return static_cast<std::int64_t>(value); }

// The first `limit` characters of a valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only lead bytes count as characters, and the cut falls just before the first one beyond the
    // limit, so no character is split. With limit 2, "aéb" is cut before the "b", at byte 3.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == limit) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

// Where the chunks of the file being processed are counted from, and what
// the failure path needs to put back.
struct MediaFile {
  // Refers into the page being walked, so this struct must not outlive the loop step that made it.
  const FileRow& row;
  media::MediaKind kind;
  SourceTask task;
  // The report's chunk count when the file began; it yields the file's own count on success and is
  // restored on failure.
  std::uint64_t chunks_before = 0;
};

// A provider error becomes an inference failure and ends the run, while a wrong number of vectors
// is an ordinary error that fails only this file.
Result<Embedding> one_vector(Result<std::vector<Embedding>> embedded, std::string_view mismatch) {
  if (!embedded) return fail(inference_failure(embedded.error()));
  if (embedded->size() != 1) return fail(std::string(mismatch));
  return std::move(embedded->front());
}

// Called before each new chunk is embedded, so no inference is spent on a chunk that could not be
// kept.
Status check_chunk_budget(const SemanticIndexReport& report, std::string_view message) {
  if (report.chunks >= kSemanticChunkBudget) return fail(std::string(message));
  return {};
}

Status encode_image(HybridSearchService& service, std::int64_t generation, IndexingRun& run, const MediaFile& file,
                    const media::MediaFingerprint& fingerprint) {
  SemanticIndexReport& report = run.report;
  TROVEX_TRY(media::validate_image_file(fingerprint.path));
  TROVEX_TRY(check_chunk_budget(report, "Media exceeds generation chunk budget"));
  // Counted before the call, so a failed inference is included.
  report.image_inference_calls += 1;
  const std::filesystem::path paths[] = {fingerprint.path};
  const Embedding vector = TROVEX_TRY(
      one_vector(service.provider->embed_images(paths, kStillImageTokens), "Image embedding count mismatch"));
  TROVEX_TRY(store_media_chunks(service.store, generation, file.row.rowid, 0, fingerprint, kImageSource, 0, vector));
  report.chunks += 1;
  return {};
}

Status encode_timeline(HybridSearchService& service, std::int64_t generation, IndexingRun& run,
                       const MediaFile& file, const media::MediaFingerprint& fingerprint, std::int64_t revision,
                       const media::MediaTools& tools, const media::MediaPolicy& policy) {
  SemanticIndexReport& report = run.report;
  const media::MediaProbe probe = TROVEX_TRY(media::probe_media(tools, fingerprint.path, policy));
  TROVEX_TRY(store_media_tags(service, file.row.path, fingerprint.size, fingerprint.mtime_ns, probe, revision));
  std::uint64_t ordinal = 0;

  // An audio file's video stream, should the probe find one, is not sampled.
  if (file.kind == media::MediaKind::kVideo && probe.has_video) {
    std::set<std::uint32_t> seen;
    // Second frames kept so far: scene mode only while below the budget.
    std::uint64_t scene_frames = 0;
    for (const std::uint32_t time : TROVEX_TRY(media::plan_frame_timestamps(probe, policy))) {
      // Decided once per batch, so the budget is tested between batches and not between the frames
      // of one.
      const bool scene_mode = scene_frames < policy.scene_frame_budget;
      const media::FrameBatch batch =
          TROVEX_TRY(media::extract_video_frames(tools, fingerprint.path, probe, time, scene_mode, policy));
      for (std::size_t i = 0; i < batch.frames.size(); ++i) {
        const media::VideoFrame& frame = batch.frames[i];
        // Different planned times can yield the same frame. If one batch gives 0 and 900 ms and
        // the next 900 and 2000, the second 900 is skipped without using an ordinal or the scene
        // budget.
        if (!seen.insert(frame.pts_ms).second) continue;
        if (i >= 1) scene_frames += 1;
        TROVEX_TRY(check_chunk_budget(report, "Media exceeds generation chunk budget"));
        report.image_inference_calls += 1;
        const std::filesystem::path paths[] = {frame.image};
        const Embedding vector = TROVEX_TRY(
            one_vector(service.provider->embed_images(paths, kVideoFrameTokens), "Frame embedding count mismatch"));
        TROVEX_TRY(store_media_chunks(service.store, generation, file.row.rowid, ordinal, fingerprint, kVideoSource,
                                      frame.pts_ms, vector));
        report.chunks += 1;
        ordinal += 1;
      }
    }
  }

  // Applies to audio files and to videos with sound.
  if (probe.has_audio) {
    // Ordinals go on after the frames.
    for (const media::AudioWindow& window : TROVEX_TRY(media::plan_audio_windows(probe, policy))) {
      // Checked ahead of decoding, which is the first costly step for a window.
      TROVEX_TRY(check_chunk_budget(report, "Audio exceeds generation chunk budget"));
      const std::vector<float> samples =
          TROVEX_TRY(media::decode_audio_window(tools, fingerprint.path, window.start_ms, window.length_ms, policy));
      report.audio_inference_calls += 1;
      auto embedded = service.provider->embed_audio(samples);
      if (!embedded) return fail(inference_failure(embedded.error()));
      TROVEX_TRY(store_media_chunks(service.store, generation, file.row.rowid, ordinal, fingerprint, kAudioSource,
                                    window.start_ms, *embedded));
      report.chunks += 1;
      ordinal += 1;
    }
  }
  return {};
}

// Steps after the task started; an error here fails the file (or, for an
// inference failure, the run).
Status process_media_file(HybridSearchService& service, std::int64_t generation, IndexingRun& run,
                          const MediaFile& file, Result<media::MediaFingerprint>& fingerprinted,
                          const media::MediaTools& tools, const media::MediaPolicy& policy) {
  SemanticIndexReport& report = run.report;
  // Reported here rather than where it arose, because by now the task has started and the failure
  // path can mark it and record the message.
  if (!fingerprinted) return fail(fingerprinted.error());
  const media::MediaFingerprint& fingerprint = *fingerprinted;
  const bool timeline = file.kind != media::MediaKind::kImage;
  // Read before any encoding and passed on to the tag write, tying the tags to the file state that
  // was fingerprinted.
  const std::int64_t revision =
      TROVEX_TRY(read_change_revision(service.index, file.row.path, fingerprint.size, fingerprint.mtime_ns));
  const ReuseOutcome reuse =
      TROVEX_TRY(verify_reusable_media_task(service.store, generation, file.task, file.row.rowid, fingerprint));
  if (reuse.reused) {
    // Reused chunks arrive all at once, so the sum is tested and may fill the budget exactly.
    if (report.chunks + reuse.chunks > kSemanticChunkBudget) return fail("Media exceeds generation chunk budget");
    // The tags are written to the index and not to the generation's chunks, so reusing the chunks
    // does not cover them.
    if (timeline) {
      const media::MediaProbe probe = TROVEX_TRY(media::probe_media(tools, fingerprint.path, policy));
      TROVEX_TRY(store_media_tags(service, file.row.path, fingerprint.size, fingerprint.mtime_ns, probe, revision));
    }
    // The counts change only after this check, so a file that changed meanwhile adds nothing to
    // the report.
    TROVEX_TRY(media::verify_media_unchanged(fingerprint));
    report.chunks += reuse.chunks;
    report.reused_chunks += reuse.chunks;
    report.reused_sources += 1;
    return {};
  }

  if (timeline) {
    TROVEX_TRY(encode_timeline(service, generation, run, file, fingerprint, revision, tools, policy));
  } else {
    TROVEX_TRY(encode_image(service, generation, run, file, fingerprint));
  }
  // Encoding may read the file many times. Without this check before completion, chunks from two
  // different contents could be accepted under one hash.
  TROVEX_TRY(media::verify_media_unchanged(fingerprint));
  // The file's own chunks are the growth of the shared count: 120 before and 127 now gives 7.
  TROVEX_TRY(complete_source_task(service.store, generation, file.task, report.chunks - file.chunks_before));
  report.encoded_sources += 1;
  return {};
}

// An error returned from here ends the run; success means the file was written off and the walk
// goes on.
Status fail_media_file(HybridSearchService& service, std::int64_t generation, IndexingRun& run,
                       const MediaFile& file, Error error) {
  const std::string text = error.to_string();
  // Done for inference failures too, so the partial work is discarded even when the run is about
  // to end. If discarding fails, the run stops with both messages, since incomplete chunks might
  // remain.
  Status discarded = fail_source_task(service.store, generation, file.task, text);
  if (!discarded) {
    return fail(std::move(error).context("Failed to discard incomplete media source: " +
                                         discarded.error().to_string()));
  }
  if (is_inference_failure(error)) return fail(std::move(error));
  TROVEX_TRY(record_media_error(service.store, generation, file.row.path, text));
  SemanticIndexReport& report = run.report;
  // Gives the dropped chunks back to the budget. The inference call counters stay, as those calls
  // did take place.
  report.chunks = file.chunks_before;
  // The list is capped, while the failure counter below goes on counting every failed file.
  if (report.failures.size() < SemanticIndexReport::kMaxListedFailures) {
    report.failures.push_back({file.row.path, first_chars(text, SemanticIndexReport::kMaxFailureMessageChars)});
  }
  report.media_failures += 1;
  return {};
}

}  // namespace

// The kind set here is the signal that the failure path tests; the provider's message is kept as
// text only.
Error inference_failure(const Error& provider_error) {
  return Error(ErrorLayer{ErrorKind::kInference, 0, "Media inference failed: " + provider_error.to_string()});
}

// Looks at the outermost layer alone.
bool is_inference_failure(const Error& error) { return error.top().kind == ErrorKind::kInference; }

// Checks the vector, then the file's row, then inserts. Each chunk repeats the row check, so a
// change recorded between two chunks of one file is noticed.
Status store_media_chunks(SemanticStore& store, std::int64_t generation, std::int64_t file_row_id,
                          std::uint64_t ordinal, const media::MediaFingerprint& fingerprint,
                          std::string_view source_type, std::uint32_t timestamp_ms, std::span<const float> vector) {
  if (vector.size() != store.dimensions || !std::ranges::all_of(vector, [](float v) { return std::isfinite(v); })) {
    return fail("Invalid media embedding");
  }
  float sum = 0;
  for (const float value : vector) sum += value * value;
  // Written as a negated "less than", so a sum that overflowed to infinity is refused as well. A
  // length of 1.0005 passes and 1.002 does not.
  if (!(std::fabs(std::sqrt(sum) - 1.0F) < kNormTolerance)) return fail("Media embeddings must be normalized");

  const std::string path = path_to_text(fingerprint.path);
  {
    auto statement = TROVEX_TRY(store.connection.cached(kFileUnchanged));
    TROVEX_TRY(statement->bind_all(file_row_id, path, as_sql(fingerprint.size), fingerprint.mtime_ns));
    // Compares with what filesystem indexing recorded, so a file modified since then fails here
    // instead of getting vectors that do not fit its row.
    if (!TROVEX_TRY(statement->step()) || statement->column_int64(0) == 0) {
      return fail("Media file changed since filesystem indexing");
    }
  }
  const bool image = source_type == kImageSource;
  // A timestamp of 1500 ms reads "content at 1.500 seconds" after the source type.
  const std::string snippet =
      image ? std::string("Image content")
            : fmt::format("{} content at {:.3f} seconds", source_type, static_cast<double>(timestamp_ms) / 1000.0);
  auto statement = TROVEX_TRY(store.connection.cached(kInsertMediaChunk));
  // Fills ?1 to ?8; the vector and the file fields follow by number. The passage id is the negated
  // file rowid, so it cannot equal a positive passage id.
  TROVEX_TRY(statement->bind_all(generation, -file_row_id, as_sql(ordinal), path,
                                 std::string_view(image ? "image" : "timestamp_ms"),
                                 static_cast<std::int64_t>(timestamp_ms), fingerprint.sha256, snippet));
  // Stored as raw floats in the machine's byte order, with the length implied by the blob's size.
  TROVEX_TRY(statement->bind_blob(
      9, std::string_view(reinterpret_cast<const char*>(vector.data()), vector.size() * sizeof(float))));
  TROVEX_TRY(statement->bind(10, source_type));
  TROVEX_TRY(statement->bind(11, as_sql(fingerprint.size)));
  TROVEX_TRY(statement->bind(12, fingerprint.mtime_ns));
  return statement->run();
}

// Drops the file's media chunks first, so a path with a recorded error keeps none in this
// generation. A second error for the same key replaces the first.
Status record_media_error(SemanticStore& store, std::int64_t generation, std::string_view path,
                          std::string_view message) {
  {
    auto statement = TROVEX_TRY(store.connection.cached(kDropMediaChunks));
    TROVEX_TRY(statement->bind_all(generation, path));
    TROVEX_TRY(statement->run());
  }
  auto statement = TROVEX_TRY(store.connection.cached(kRecordMediaError));
  TROVEX_TRY(statement->bind_all(generation, path,
                                 first_chars(message, SemanticIndexReport::kMaxFailureMessageChars)));
  return statement->run();
}

Status store_media_tags(HybridSearchService& service, std::string_view path, std::uint64_t size,
                        std::int64_t mtime, const media::MediaProbe& probe, std::int64_t change_revision) {
  std::string tags;
  for (const auto& [name, value] : probe.tags) {
    // The separator goes before every tag but the first, so the text has no trailing line break. A
    // file without tags still gets its duration written, with an empty text.
    if (!tags.empty()) tags += '\n';
    tags += name;
    tags += ": ";
    tags += value;
  }
  return write_media_metadata(service.index, path, tags, probe.duration_ms, size, mtime, change_revision);
}

// Walks the files in pages by rowid instead of holding them all in memory. An empty page is the
// only successful end.
Status index_media_sources(HybridSearchService& service, std::int64_t generation, IndexingRun& run,
                           const media::MediaTools& tools, const media::MediaPolicy& policy) {
  std::int64_t after = 0;
  std::uint64_t media_count = 0;
  while (true) {
    const std::vector<FileRow> page = TROVEX_TRY(list_files_after(service.store, after));
    if (page.empty()) return {};
    for (const FileRow& row : page) {
      // Advanced before the media test, so a page without any media file still moves the walk
      // forward.
      after = row.rowid;
      const std::optional<media::MediaKind> kind = media::classify_media_file(row.path);
      if (!kind) continue;
      // Files that fail later count too. The file that reaches the limit is still accepted; the
      // next one ends the run.
      if (++media_count > kMaxMediaFiles) return failf("Media generation exceeds {}-file resource budget", kMaxMediaFiles);

      const std::uint64_t budget = *kind == media::MediaKind::kImage ? kImageFingerprintBudget : policy.max_file_bytes;
      Result<media::MediaFingerprint> fingerprinted = media::fingerprint_media_file(row.path, budget);
      // A file that could not be fingerprinted still gets a task, with an empty hash, so that its
      // failure can be recorded like any other.
      MediaFile file{row, *kind,
                     build_media_source_task(row.path, row.rowid, fingerprinted ? fingerprinted->sha256 : std::string(),
                                             service.fingerprint),
                     run.report.chunks};
      // The text phase adds to the same list, so this budget is for text and media tasks together.
      if (run.task_keys.size() >= kSourceTaskBudget) return fail("Semantic source task budget exceeded");
      run.task_keys.push_back(file.task.task_key);
      TROVEX_TRY(start_source_task(service.store, generation, file.task));

      Status processed = process_media_file(service, generation, run, file, fingerprinted, tools, policy);
      if (!processed) {
        TROVEX_TRY(fail_media_file(service, generation, run, file, std::move(processed.error())));
        continue;
      }
      // Reached by encoded and reused files alike, and only when fingerprinting succeeded, so the
      // dereference holds. This is the fingerprint's last use, hence the move.
      run.media_fingerprints.push_back(std::move(*fingerprinted));
      run.report.media_files += 1;
    }
  }
}

}  // namespace trovex
