// The one unit that includes the index library.
#include "trovex-service/ann.h"

#include <cstring>
#include <limits>
#include <string>

#include <usearch/index_dense.hpp>

namespace trovex {

namespace {

namespace us = unum::usearch;

// Part of the stored format: check_ann_blob_header compares both connectivity values with the
// blob, so changing them makes saved graphs fail until they are rebuilt.
constexpr std::size_t kConnectivity = 16;
constexpr std::size_t kConnectivityBase = 2 * kConnectivity;
constexpr std::size_t kExpansionAdd = 128;
constexpr std::size_t kExpansionSearch = 64;
// One context means one operation at a time on an index.
constexpr std::size_t kThreads = 1;
// Node levels grow with the logarithm of the count; far below this for
// 100,000 vectors.
constexpr std::uint64_t kMaxLevel = 64;

constexpr std::string_view kCorrupt = "Corrupt ANN generation; rebuild embeddings explicitly";

// Takes the library's message out of its error, which would otherwise throw
// from its destructor.
Error library_error(us::error_t& error) {
  const char* message = error.release();
  return Error(message != nullptr ? std::string(message) : std::string("ANN index library failure"));
}

us::index_dense_config_t index_config() {
  us::index_dense_config_t config;
  config.connectivity = kConnectivity;
  config.connectivity_base = kConnectivityBase;
  config.expansion_add = kExpansionAdd;
  config.expansion_search = kExpansionSearch;
  // One vector per key; the header check asks the same of a stored graph.
  config.multi = false;
  return config;
}

// Little-endian fields of the serialized header, read without alignment.
template <class T>
T read_at(std::string_view blob, std::size_t offset) {
  // Copies the bytes as they stand, which gives the right value on a little-endian machine. The
  // caller must have checked that the field lies within the blob.
  T value{};
  std::memcpy(&value, blob.data() + offset, sizeof(T));
  return value;
}

}  // namespace

// Keeps the library's type out of the class declaration.
struct AnnIndex::State {
  us::index_dense_t index;
};

AnnIndex::AnnIndex(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here because deleting through the unique_ptr needs the complete State. A moved-from
// index has no state and may only be destroyed or assigned to.
AnnIndex::AnnIndex(AnnIndex&&) noexcept = default;
AnnIndex& AnnIndex::operator=(AnnIndex&&) noexcept = default;
AnnIndex::~AnnIndex() = default;

Result<AnnIndex> AnnIndex::create(std::uint64_t dimensions) {
  if (dimensions == 0 || dimensions > std::numeric_limits<std::uint32_t>::max()) {
    return fail("ANN dimensions are out of range");
  }
  // Cosine distance over 32-bit floats; check_ann_blob_header demands the same scalar kind.
  const us::metric_punned_t metric(static_cast<std::size_t>(dimensions), us::metric_kind_t::cos_k,
                                   us::scalar_kind_t::f32_k);
  // Without explicit limits the library makes one context per hardware thread.
  auto made = us::index_dense_t::make(metric, index_config(), us::default_free_value<us::default_key_t>(),
                                      us::index_limits_t(1, kThreads));
  if (!made) return fail(library_error(made.error));
  return AnnIndex(std::make_unique<State>(State{std::move(made.index)}));
}

// Needed before add, as usearch does not make room by itself. A capacity of 0 is raised to 1, and
// the thread limit is passed again because the limits cover both.
Status AnnIndex::reserve(std::uint64_t capacity) {
  if (!state_->index.try_reserve(us::index_limits_t(std::max<std::size_t>(capacity, 1), kThreads))) {
    return fail("Failed to reserve memory for the ANN index");
  }
  return {};
}

Status AnnIndex::add(std::uint64_t key, std::span<const float> vector) {
  // The library gets a bare pointer and reads as many floats as the index has dimensions, so a
  // shorter span would be read past its end.
  if (vector.size() != state_->index.dimensions()) return fail("ANN vector has the wrong dimensions");
  auto added = state_->index.add(key, vector.data());
  if (!added) return fail(library_error(added.error));
  return {};
}

std::uint64_t AnnIndex::size() const { return state_->index.size(); }
std::uint64_t AnnIndex::dimensions() const { return state_->index.dimensions(); }
std::uint64_t AnnIndex::serialized_length() const { return state_->index.serialized_length(); }

// The buffer must be exactly serialized_length() bytes long. A shorter one makes the callback stop
// the save; a longer one fails the final comparison.
Status AnnIndex::save(std::span<char> buffer) const {
  std::size_t written = 0;
  auto output = [&](const void* data, std::size_t length) noexcept {
    // Written as a subtraction because `written` never exceeds the size, whereas a sum could
    // overflow.
    if (length > buffer.size() - written) return false;
    std::memcpy(buffer.data() + written, data, length);
    written += length;
    return true;
  };
  auto saved = state_->index.save_to_stream(output);
  if (!saved) return fail(library_error(saved.error));
  if (written != buffer.size()) return fail("Serialized ANN length differs from its estimate");
  return {};
}

// Follows the blob from front to back: matrix header, vectors, dense header, graph header, one
// level per node, then the nodes. Each part is measured before it is read, and the computed end
// must be the blob's end.
Status check_ann_blob_header(std::string_view blob) {
  using level_t = std::int16_t;
  using slot_t = us::default_slot_t;
  constexpr std::size_t kMatrixHeader = 2 * sizeof(std::uint32_t);
  constexpr std::size_t kDenseHeader = sizeof(us::index_dense_head_buffer_t);
  constexpr std::size_t kGraphHeader = sizeof(us::index_serialized_header_t);
  constexpr std::size_t kNodeHead = sizeof(us::default_key_t) + sizeof(level_t);
  constexpr std::size_t kNeighborsBase = kConnectivityBase * sizeof(slot_t) + sizeof(std::uint32_t);
  constexpr std::size_t kNeighbors = kConnectivity * sizeof(slot_t) + sizeof(std::uint32_t);
  // Offsets inside the 64-byte dense header: magic (7), three versions (2
  // each), four kinds (1 each), then present, deleted, dimensions, multi.
  constexpr std::size_t kScalarKindAt = 7 + 3 * 2 + 1;
  // Counted out, the scalar kind is at byte 14, present at 17, deleted at 25, dimensions at 33 and
  // multi at 41. The 8-byte fields are unaligned, hence read_at.
  constexpr std::size_t kPresentAt = 7 + 3 * 2 + 4;
  constexpr std::size_t kDeletedAt = kPresentAt + 8;
  constexpr std::size_t kDimensionsAt = kDeletedAt + 8;
  constexpr std::size_t kMultiAt = kDimensionsAt + 8;

  const auto corrupt = [] { return fail(std::string(kCorrupt)); };
  if (blob.size() < kMatrixHeader) return corrupt();
  const std::uint64_t rows = read_at<std::uint32_t>(blob, 0);
  const std::uint64_t columns = read_at<std::uint32_t>(blob, 4);
  // `columns` is the length of a row in bytes, not in floats: 768 dimensions give 3,072.
  if (rows > kMaxAnnChunks || columns == 0 || columns % sizeof(float) != 0) return corrupt();
  // Both factors are bounded by 32-bit values: no overflow in 64 bits.
  std::uint64_t offset = kMatrixHeader + rows * columns;
  // Covers every read up to the end of the level table, so it has to stay ahead of them.
  if (offset + kDenseHeader + kGraphHeader + rows * sizeof(level_t) > blob.size()) return corrupt();

  const std::string_view dense = blob.substr(offset, kDenseHeader);
  if (dense.substr(0, 7) != "usearch" ||
      read_at<std::uint8_t>(dense, kScalarKindAt) != static_cast<std::uint8_t>(us::scalar_kind_t::f32_k) ||
      read_at<std::uint64_t>(dense, kPresentAt) != rows || read_at<std::uint64_t>(dense, kDeletedAt) != 0 ||
      read_at<std::uint64_t>(dense, kDimensionsAt) * sizeof(float) != columns ||
      read_at<std::uint8_t>(dense, kMultiAt) != 0) {
    return corrupt();
  }
  offset += kDenseHeader;

  const auto header = read_at<us::index_serialized_header_t>(blob, offset);
  if (header.size != rows || header.connectivity != kConnectivity || header.connectivity_base != kConnectivityBase) {
    return corrupt();
  }
  // An empty graph stores a level of -1 and no entry.
  if (rows > 0 && (header.max_level > kMaxLevel || header.entry_slot >= rows)) return corrupt();
  offset += kGraphHeader;

  std::uint64_t nodes = 0;
  for (std::uint64_t i = 0; i < rows; ++i) {
    const level_t level = read_at<level_t>(blob, offset + i * sizeof(level_t));
    // max_level is only an upper bound here; whether some node reaches it is not checked.
    if (level < 0 || static_cast<std::uint64_t>(level) > header.max_level) return corrupt();
    // Every node has its key, its level and the wider base list, plus one list per level above 0.
    // With 4-byte slots that is 10 + 132 + 68 per level, so a node of level 2 takes 278 bytes.
    nodes += kNodeHead + kNeighborsBase + kNeighbors * static_cast<std::uint64_t>(level);
  }
  offset += rows * sizeof(level_t);
  // Equality refuses both a cut-off blob and one with bytes left over.
  if (offset + nodes != blob.size()) return corrupt();
  return {};
}

// The header check goes first because the library takes its sizes from the blob. The callback
// mirrors the one in save and refuses to read beyond the end.
Status AnnIndex::load(std::string_view blob) {
  TROVEX_TRY(check_ann_blob_header(blob));
  std::size_t read = 0;
  auto input = [&](void* data, std::size_t length) noexcept {
    if (length > blob.size() - read) return false;
    std::memcpy(data, blob.data() + read, length);
    read += length;
    return true;
  };
  auto loaded = state_->index.load_from_stream(input);
  if (!loaded) return fail(library_error(loaded.error));
  return {};
}

// May return fewer than `wanted` matches. `accept` is called from a noexcept lambda, so an
// exception from it would end the process, and it must not search this index, whose one context is
// in use.
Result<std::vector<AnnMatch>> AnnIndex::search(std::span<const float> query, std::size_t wanted,
                                               const std::function<bool(std::uint64_t)>& accept) const {
  if (query.size() != state_->index.dimensions()) return fail("ANN query has the wrong dimensions");
  std::vector<AnnMatch> matches;
  {
    // The result holds the index's only thread context until it is dropped.
    auto result = state_->index.filtered_search(query.data(), wanted,
                                                [&](us::default_key_t key) noexcept { return accept(key); });
    if (!result) return fail(library_error(result.error));
    // The matches are copied into plain values because the library's result does not outlive this
    // scope.
    matches.reserve(result.size());
    for (std::size_t i = 0; i < result.size(); ++i) {
      const auto match = result[i];
      matches.push_back(AnnMatch{static_cast<std::uint64_t>(match.member.key), static_cast<float>(match.distance)});
    }
  }
  return matches;
}

}  // namespace trovex
