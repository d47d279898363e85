// The approximate-nearest-neighbour graph of one generation: an HNSW index
// with fixed settings, keyed by chunk row id. This header is the only way the
// rest of the system reaches the index library, whose header is heavy to
// compile; one translation unit includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trovex {

// Most chunks a graph is built from, and the largest serialized graph.
inline constexpr std::uint64_t kMaxAnnChunks = 100'000;
inline constexpr std::uint64_t kMaxAnnBlobBytes = 536'870'912;

struct AnnMatch {
  std::uint64_t key = 0;
  float distance = 0;  // cosine distance, nearest first
  bool operator==(const AnnMatch&) const = default;
};

// Cosine distance over 32-bit floats, connectivity 16, expansion 128 on add
// and 64 on search, one vector per key. Every add and search runs on the one
// thread context the index is reserved with, so one caller at a time.
class AnnIndex {
 public:
  // An empty index of `dimensions`; the library's message on failure.
  static Result<AnnIndex> create(std::uint64_t dimensions);

  AnnIndex(AnnIndex&&) noexcept;
  AnnIndex& operator=(AnnIndex&&) noexcept;
  ~AnnIndex();

  // Room for max(capacity, 1) vectors with one thread context.
  Status reserve(std::uint64_t capacity);
  // `vector` holds exactly dimensions() floats.
  Status add(std::uint64_t key, std::span<const float> vector);

  std::uint64_t size() const;
  std::uint64_t dimensions() const;
  std::uint64_t serialized_length() const;
  // Writes the graph into `buffer`, which is exactly serialized_length() bytes.
  Status save(std::span<char> buffer) const;
  // Replaces the contents by the graph serialized in `blob`, after checking
  // that its header and lengths describe a graph of at most kMaxAnnChunks
  // vectors filling the blob exactly. The blob is copied; the caller may
  // release it afterwards.
  Status load(std::string_view blob);

  // At most `wanted` keys accepted by `accept`, nearest first.
  Result<std::vector<AnnMatch>> search(std::span<const float> query, std::size_t wanted,
                                       const std::function<bool(std::uint64_t)>& accept) const;

 private:
  struct State;
  explicit AnnIndex(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The structural check load() makes before the library reads anything:
// "Corrupt ANN generation; rebuild embeddings explicitly" on failure.
Status check_ann_blob_header(std::string_view blob);

}  // namespace trovex
