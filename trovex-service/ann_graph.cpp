/*
 * Builds a generation's graph from its chunk rows, serializes it with a digest, and reads it back
 * from the generation row. Building streams the vectors into an index reserved for the counted
 * rows. Loading goes through read, checksum and deserialize in that order, each in its own trace
 * span, so the library parses no bytes that differ from the stored digest. The traced lookup takes
 * the other route: it reads just the digest and asks the store's registry for a graph already
 * prepared, without touching the blob.
 */
#include "trovex-service/ann_graph.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/sha256.h"
#include "trovex-core/reconcile/column_values.h"

namespace trovex {

namespace {

// build_ann_index copies stored bytes straight into floats without swapping them, so a big-endian
// build would read wrong values; it is stopped at compile time instead.
static_assert(std::endian::native == std::endian::little, "chunk vectors are stored as little-endian floats");

constexpr std::string_view kCountChunks = "SELECT count(*) FROM semantic_chunks WHERE generation=?1";
constexpr std::string_view kChunkVectors =
    "SELECT rowid,vector FROM semantic_chunks WHERE generation=?1 ORDER BY rowid";
// Asked on its own first, so that an oversized blob is refused before its column is fetched.
constexpr std::string_view kBlobLength = "SELECT length(ann_blob) FROM semantic_generations WHERE id=?1";
constexpr std::string_view kBlobAndDigest = "SELECT ann_blob,ann_sha256 FROM semantic_generations WHERE id=?1";
constexpr std::string_view kAnnDigest = "SELECT ann_sha256 FROM semantic_generations WHERE id=?1";

}  // namespace

Result<AnnIndex> new_ann_index(std::uint64_t dimensions) { return AnnIndex::create(dimensions); }

Result<AnnIndex> build_ann_index(SemanticStore& store, std::int64_t generation) {
  // The count comes before any vector because it both enforces the limit and sizes the
  // reservation. A generation of exactly 100000 chunks is accepted, one of 100001 is not.
  std::int64_t count = 0;
  {
    auto statement = TROVEX_TRY(store.connection.cached(kCountChunks));
    TROVEX_TRY(statement->bind(1, generation));
    if (TROVEX_TRY(statement->step())) count = statement->column_int64(0);
  }
  if (count > static_cast<std::int64_t>(kMaxAnnChunks)) return failf("ANN generation exceeds {} chunks", kMaxAnnChunks);

  AnnIndex index = TROVEX_TRY(new_ann_index(store.dimensions));
  TROVEX_TRY(index.reserve(static_cast<std::uint64_t>(count)));

  // Each row must match this length exactly: a store of 384 dimensions expects 384 * 4 = 1536
  // bytes. The one values buffer is reused for all rows.
  const std::size_t vector_bytes = store.dimensions * sizeof(float);
  std::vector<float> values(store.dimensions);
  auto statement = TROVEX_TRY(store.connection.cached(kChunkVectors));
  TROVEX_TRY(statement->bind(1, generation));
  while (TROVEX_TRY(statement->step())) {
    const std::string_view blob = statement->column_blob(1);
    if (blob.size() != vector_bytes) return fail("Invalid staging embedding length");
    // Copied rather than cast, because a blob pointer carries no promise of float alignment. The
    // length check above keeps the copy inside both buffers.
    std::memcpy(values.data(), blob.data(), vector_bytes);
    // A NaN or an infinity would make cosine distances meaningless. One such row fails the whole
    // build, so no partial index is returned.
    if (!std::ranges::all_of(values, [](float value) { return std::isfinite(value); })) {
      return fail("Invalid staging embedding values");
    }
    // A negative row id cannot be a key.
    const std::uint64_t key = TROVEX_TRY(sql::column_unsigned(*statement, 0));
    TROVEX_TRY(index.add(key, values));
  }
  return index;
}

Result<SerializedGraph> serialize_ann_index(const AnnIndex& index) {
  const std::uint64_t length = index.serialized_length();
  if (length > kMaxAnnBlobBytes) return fail("Serialized ANN exceeds 512 MiB generation budget");
  // save() needs a buffer of exactly the serialized length, so the string gets its full size
  // first. The digest is taken after the save, over the same bytes that loading will hash.
  SerializedGraph serialized{std::string(length, '\0'), {}};
  TROVEX_TRY(index.save(serialized.blob));
  serialized.sha256 = sha256_hex(serialized.blob);
  return serialized;
}

Result<SharedGraph> load_generation_graph(SemanticStore& store, std::int64_t generation) {
  // A recorder created with false lets this overload run the traced one, so both make the same
  // checks.
  TraceRecorder quiet = new_trace_recorder(false);
  return load_generation_graph(store, generation, quiet, std::nullopt);
}

Result<SharedGraph> load_generation_graph(SemanticStore& store, std::int64_t generation, TraceRecorder& recorder,
                                          std::optional<SpanHandle> parent) {
  // The blob stays in the statement's buffer until the library has copied it.
  std::optional<sql::CachedStatement> contents;
  // Both are views into the current row of contents. That statement is therefore declared outside
  // the blocks and must stay on its row through the checksum and the load.
  std::string_view blob, stored;
  {
    const auto span = open_trace_span(recorder, "semantic.ann_blob_read", parent);
    // Wrapped in a lambda so that an early return leaves only the lambda and the span is still
    // closed. Each failure inside comes before blob is set, so a failed read records 0 bytes.
    auto read = [&]() -> Status {
      {
        auto statement = TROVEX_TRY(store.connection.cached(kBlobLength));
        TROVEX_TRY(statement->bind(1, generation));
        const bool row = TROVEX_TRY(statement->step());
        if (!row || statement->is_null(0) || statement->column_int64(0) < 0 ||
            static_cast<std::uint64_t>(statement->column_int64(0)) > kMaxAnnBlobBytes) {
          return fail("Missing or oversized ANN generation; rebuild embeddings explicitly");
        }
      }
      contents.emplace(TROVEX_TRY(store.connection.cached(kBlobAndDigest)));
      TROVEX_TRY((*contents)->bind(1, generation));
      if (!TROVEX_TRY((*contents)->step())) {
        return fail("Missing or oversized ANN generation; rebuild embeddings explicitly");
      }
      blob = (*contents)->column_blob(0);
      // A NULL digest is compared as empty text, which no 64-character hex digest equals, so it
      // ends in the mismatch error below.
      stored = (*contents)->is_null(1) ? std::string_view() : (*contents)->column_text(1);
      return {};
    };
    const Status status = read();
    close_trace_span(recorder, span, {{"bytes", blob.size()}});
    TROVEX_TRY(status);
  }
  {
    const auto span = open_trace_span(recorder, "semantic.ann_checksum", parent);
    const bool matches = sha256_hex(blob) == stored;
    close_trace_span(recorder, span);
    if (!matches) return fail("ANN generation SHA256 mismatch; rebuild embeddings explicitly");
  }
  const auto span = open_trace_span(recorder, "semantic.ann_deserialize", parent);
  auto deserialize = [&]() -> Result<SharedGraph> {
    AnnIndex index = TROVEX_TRY(new_ann_index(store.dimensions));
    TROVEX_TRY(index.load(blob));
    // From here on blob and stored must not be read, since the statement behind them is gone.
    contents.reset();  // the library holds its own copy now
    // load() replaces the index's contents, so the dimensions are compared again with what the
    // store expects.
    if (index.dimensions() != store.dimensions) return fail("ANN dimensions differ from embedding provider");
    // Searches run on the thread context set up by reserve(), so a loaded graph needs the call
    // too. The capacity is the current size, or 1 for an empty graph.
    TROVEX_TRY(index.reserve(index.size()));
    set_span_counter(recorder, span, "chunks", index.size());
    return make_prepared_graph(std::move(index));
  };
  auto graph = deserialize();
  close_trace_span(recorder, span);
  return graph;
}

Result<std::optional<SharedGraph>> lookup_prepared_graph_traced(TraceRecorder& recorder, std::string_view name,
                                                                std::optional<SpanHandle> parent,
                                                                SemanticStore& store, std::int64_t generation,
                                                                std::string_view fingerprint) {
  const auto span = open_trace_span(recorder, name, parent);
  auto lookup = [&]() -> Result<std::optional<SharedGraph>> {
    std::string digest;
    {
      auto statement = TROVEX_TRY(store.connection.cached(kAnnDigest));
      TROVEX_TRY(statement->bind(1, generation));
      if (!TROVEX_TRY(statement->step())) return fail("generation row is missing");
      digest = TROVEX_TRY(sql::column_string(*statement, 0));
    }
    // The digest is part of what is looked up, so a graph registered under another blob of the
    // same generation is not returned.
    return lookup_prepared_graph(*store.registry, generation, fingerprint, digest);
  };
  auto found = lookup();
  close_trace_span(recorder, span);
  return found;
}

}  // namespace trovex
