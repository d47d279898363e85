// The graph of one generation: built from its chunk rows, saved as the
// checksummed blob of its generation row, and loaded back from that blob.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "trovex-core/metrics/trace_recorder.h"
#include "trovex-service/ann.h"
#include "trovex-service/prepared_graph.h"
#include "trovex-service/store.h"

namespace trovex {

// A graph's blob as stored: exactly the library's serialized bytes and
// their SHA-256 hex.
struct SerializedGraph {
  std::string blob;
  std::string sha256;
};

// An empty graph with the fixed settings and the given dimensions.
Result<AnnIndex> new_ann_index(std::uint64_t dimensions);

// Every chunk vector of `generation`, added in row-id order under its row id.
Result<AnnIndex> build_ann_index(SemanticStore& store, std::int64_t generation);

// Refused above kMaxAnnBlobBytes before any buffer is allocated.
Result<SerializedGraph> serialize_ann_index(const AnnIndex& index);

// The generation's graph from its blob, after the size, checksum, header
// and dimension checks. Not registered anywhere.
Result<SharedGraph> load_generation_graph(SemanticStore& store, std::int64_t generation);
// The same, with the spans "semantic.ann_blob_read" (counter bytes),
// "semantic.ann_checksum" and "semantic.ann_deserialize" (counter chunks).
Result<SharedGraph> load_generation_graph(SemanticStore& store, std::int64_t generation, TraceRecorder& recorder,
                                          std::optional<SpanHandle> parent);

// The registered graph of `generation` under `fingerprint` and the
// generation's stored blob digest, inside the span `name`. A generation row
// without a digest is an error.
Result<std::optional<SharedGraph>> lookup_prepared_graph_traced(TraceRecorder& recorder, std::string_view name,
                                                                std::optional<SpanHandle> parent,
                                                                SemanticStore& store, std::int64_t generation,
                                                                std::string_view fingerprint);

}  // namespace trovex
