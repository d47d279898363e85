/*
 * Walks the passages of the index in id order and brings each through a task: start, then reuse or
 * embed, then complete or fail. The IndexingRun carries the state shared between passages, namely
 * the report counters, the task keys seen and the fingerprints of files already checked. Rows are
 * written batch by batch before the task completes, so a failure midway has to discard them. The
 * first error ends the whole run.
 */
#include "trovex-service/text_indexing.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "base/sha256.h"
#include "base/text.h"
#include "trovex-service/source_task.h"
#include "trovex-service/store/donor.h"
#include "trovex-service/store/tasks.h"

namespace trovex {

namespace {

// store_text_windows writes the memory of the floats unconverted, so the byte order of the host
// becomes the stored format.
static_assert(std::endian::native == std::endian::little, "chunk vectors are stored as little-endian floats");

// The store's own tolerance; the worker checks its answers more tightly.
constexpr float kNormTolerance = 0.001F;

// The task_key column is left out on purpose of order: rows stay unlabelled until
// complete_source_task has checked their number.
constexpr std::string_view kInsertChunk =
    "INSERT INTO semantic_chunks(generation,passage_id,ordinal,path,kind,number,content_hash,start_byte,end_byte,"
    "snippet,vector) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)";

bool is_continuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

// The end of the text counts as a boundary, and an offset past it does not. The size comparison
// comes before the index, so no byte outside the text is read.
bool on_boundary(std::string_view text, std::size_t offset) {
  return offset == text.size() || (offset < text.size() && !is_continuation(static_cast<unsigned char>(text[offset])));
}

Status check_vector(const Embedding& vector, std::uint64_t dimensions) {
  if (vector.size() != dimensions || !std::ranges::all_of(vector, [](float v) { return std::isfinite(v); })) {
    return fail("Invalid persisted vector");
  }
  float sum = 0;
  // Finite values can still overflow when squared, which is why the norm is tested for finiteness
  // again. A norm of 1.0005 passes and 1.002 fails, as does an all-zero vector with its norm of 0.
  for (const float value : vector) sum += value * value;
  const float norm = std::sqrt(sum);
  if (!std::isfinite(norm) || !(std::fabs(norm - 1.0F) < kNormTolerance)) {
    return fail("Persisted embeddings must be L2 normalized");
  }
  return {};
}

Status check_window(std::string_view text, const TextWindow& window) {
  // The range tests come first because substr throws when its start lies past the end. In "héllo"
  // the é fills bytes 1 and 2, so a window 1 to 3 is accepted while one starting at 2 splits the
  // character and is refused.
  const bool inside = window.start_byte <= window.end_byte && window.end_byte <= text.size() &&
                      on_boundary(text, window.start_byte) && on_boundary(text, window.end_byte) &&
                      window.start_byte + window.text.size() == window.end_byte &&
                      text.substr(window.start_byte, window.text.size()) == window.text;
  if (!inside) return fail("Window does not match passage source range");
  return {};
}

// A file's passages are embedded only while it is still the file they were
// extracted from; checked once per file and run.
Status check_document(HybridSearchService& service, IndexingRun& run, const std::string& path) {
  if (run.document_fingerprints.contains(path)) return {};
  // Paths already checked have returned above, so a full map refuses only a new path.
  if (run.document_fingerprints.size() >= kMaxDocumentSources) return fail("Document source budget exceeded");
  media::MediaFingerprint fingerprint =
      TROVEX_TRY(media::fingerprint_media_file(path, kDocumentFingerprintBudget));
  const std::optional<std::string> extracted = TROVEX_TRY(lookup_extracted_sha256(service.index, path));
  // A file with no recorded hash is treated like one whose bytes have changed.
  if (!extracted || *extracted != fingerprint.sha256) {
    return fail("Document bytes differ from extracted passages; reindex the folder before semantic indexing");
  }
  run.document_fingerprints.emplace(path, std::move(fingerprint));
  return {};
}

// The lower bound of 1 matters: with a batch of 0 the loop in embed_passage would never advance.
std::size_t document_batch_size(const EmbeddingProvider& provider) {
  return std::clamp<std::size_t>(provider.max_batch_size(), 1, kMaxDocumentBatch);
}

// Steps after the task started; any failure goes through the discard path.
Status embed_passage(HybridSearchService& service, std::int64_t generation, IndexingRun& run,
                     const IndexedPassage& passage, const SourceTask& task) {
  SemanticIndexReport& report = run.report;
  const ReuseOutcome reuse = TROVEX_TRY(verify_reusable_text_task(service.store, generation, task, passage));
  if (reuse.reused) {
    // Tested before any counter changes, so a refusal leaves the report as it was.
    if (report.chunks + reuse.chunks > kSemanticChunkBudget) return fail("Corpus exceeds ANN chunk budget");
    report.chunks += reuse.chunks;
    report.passages += 1;
    report.reused_sources += 1;
    report.reused_chunks += reuse.chunks;
    return {};
  }

  const std::string_view text = passage.text;
  if (text.size() > kMaxServicePassageBytes) return fail("Passage exceeds 2 MiB service byte budget");
  const std::string_view title = title_prefix(passage.filename);
  EmbeddingProvider& provider = *service.provider;

  std::vector<TextWindow> windows;
  for (const ByteRange& slice : TROVEX_TRY(cut_passage_slices(text))) {
    const std::string_view slice_text = text.substr(slice.start, slice.end - slice.start);
    if (is_blank(slice_text)) continue;
    std::vector<TextWindow> planned = TROVEX_TRY(provider.plan_windows(slice_text, title));
    for (TextWindow& window : planned) {
      // The provider's offsets are relative to the slice.
      window.start_byte += slice.start;
      window.end_byte += slice.start;
      windows.push_back(std::move(window));
    }
    // Tested after each slice, so an oversized passage stops before the remaining slices are
    // planned.
    if (windows.size() > kMaxPassageWindows) return failf("Passage exceeds {} semantic window budget", kMaxPassageWindows);
  }
  // Runs before the first inference call, so no embedding work is spent on a passage that cannot
  // fit.
  if (report.chunks + windows.size() > kSemanticChunkBudget) {
    return failf("Corpus exceeds ANN generation resource budget of {} chunks", kSemanticChunkBudget);
  }

  const std::size_t batch = document_batch_size(provider);
  std::vector<std::string> texts;
  // With 70 windows and a batch of 32, first takes the values 0, 32 and 64, and the last part
  // holds 6. The same value serves as the first ordinal, which keeps ordinals continuous across
  // batches.
  for (std::size_t first = 0; first < windows.size(); first += batch) {
    const std::span<const TextWindow> part =
        std::span<const TextWindow>(windows).subspan(first, std::min(batch, windows.size() - first));
    texts.clear();
    for (const TextWindow& window : part) texts.push_back(window.text);
    // Counted before the call, so a failed inference is included.
    report.document_inference_calls += 1;
    const std::vector<Embedding> vectors = TROVEX_TRY(provider.embed_documents(texts, title));
    TROVEX_TRY(store_text_windows(service.store, generation, passage, first, part, vectors));
  }
  // Completion compares this number with the rows stored. The counters below move only after it
  // succeeds, so a failed passage adds nothing to them.
  TROVEX_TRY(complete_source_task(service.store, generation, task, windows.size()));
  report.chunks += windows.size();
  report.passages += 1;
  report.encoded_sources += 1;
  return {};
}

Status index_passage(HybridSearchService& service, std::int64_t generation, IndexingRun& run,
                     const IndexedPassage& passage) {
  if (is_blank(passage.text)) return {};
  TROVEX_TRY(check_document(service, run, passage.path));
  const SourceTask task = build_text_source_task(passage, service.fingerprint);
  if (run.task_keys.size() >= kSourceTaskBudget) return fail("Semantic source task budget exceeded");
  // Recorded before the task starts, so the key is in the list whatever happens to the passage
  // afterwards.
  run.task_keys.push_back(task.task_key);
  TROVEX_TRY(start_source_task(service.store, generation, task));

  // The status is kept instead of being returned at once, because batches already stored must
  // first be removed by fail_source_task.
  Status embedded = embed_passage(service, generation, run, passage, task);
  if (embedded) return {};
  Error error = std::move(embedded.error());
  Status discarded = fail_source_task(service.store, generation, task, error.to_string());
  if (!discarded) {
    // When the cleanup fails too, the original error stays the main one and the cleanup error is
    // added as context.
    return fail(std::move(error).context("Failed to discard incomplete text source: " +
                                         discarded.error().to_string()));
  }
  return fail(std::move(error));
}

}  // namespace

// For 100,000 ASCII bytes the slices are 0 to 65,536 and 65,024 to 100,000. Empty text gives no
// slices.
Result<std::vector<ByteRange>> cut_passage_slices(std::string_view text) {
  std::vector<ByteRange> slices;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::min(start + kSliceBytes, text.size());
    // Moves the end back to the start of a character. If a three-byte character begins at 65,535,
    // the slice ends there and the next one holds it whole.
    while (end < text.size() && is_continuation(static_cast<unsigned char>(text[end]))) {
      if (end == 0) return fail("UTF-8 slice made no progress");
      --end;
    }
    if (end <= start) return fail("UTF-8 slice made no progress");
    slices.push_back({start, end});
    // Without this exit the overlap would put start back before the end of the text, and the last
    // slice would be cut again and again.
    if (end == text.size()) break;
    start = end - kSliceOverlapBytes;
    while (start > 0 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
  }
  return slices;
}

Status store_text_windows(SemanticStore& store, std::int64_t generation, const IndexedPassage& passage,
                          std::uint64_t first_ordinal, std::span<const TextWindow> windows,
                          std::span<const Embedding> vectors) {
  if (windows.size() != vectors.size()) return fail("Window and embedding counts differ");
  // The hash covers the whole passage, so all its chunks carry the same value whichever window
  // they hold.
  const std::string content_hash = sha256_hex(passage.text);
  return in_store_transaction(store.connection, BeginMode::kDeferred, [&]() -> Status {
    for (std::size_t i = 0; i < windows.size(); ++i) {
      const TextWindow& window = windows[i];
      const Embedding& vector = vectors[i];
      TROVEX_TRY(check_vector(vector, store.dimensions));
      TROVEX_TRY(check_window(passage.text, window));
      // A view of the vector's own memory, four bytes per float, so 384 dimensions give 1,536
      // bytes.
      const std::string_view bytes(reinterpret_cast<const char*>(vector.data()), vector.size() * sizeof(float));
      auto statement = TROVEX_TRY(store.connection.cached(kInsertChunk));
      TROVEX_TRY(statement->bind_all(generation, passage.passage_id, static_cast<std::int64_t>(first_ordinal + i),
                                     passage.path, passage.kind, static_cast<std::int64_t>(passage.number),
                                     content_hash, static_cast<std::int64_t>(window.start_byte),
                                     static_cast<std::int64_t>(window.end_byte), window.text));
      TROVEX_TRY(statement->bind_blob(11, bytes));
      TROVEX_TRY(statement->run());
    }
    return {};
  });
}

Status index_text_sources(HybridSearchService& service, std::int64_t generation, IndexingRun& run) {
  // The last id seen is the cursor, which relies on positive ids listed in ascending order. With
  // pages of 64, 130 passages arrive as 64, 64 and 2, and a further empty page ends the loop.
  std::int64_t after = 0;
  while (true) {
    const std::vector<IndexedPassage> page = TROVEX_TRY(list_passages_after(service.index, after, kPassagePage));
    if (page.empty()) return {};
    for (const IndexedPassage& passage : page) {
      // Advanced before indexing, so blank passages move the cursor as well.
      after = passage.passage_id;
      TROVEX_TRY(index_passage(service, generation, run, passage));
    }
  }
}

}  // namespace trovex
