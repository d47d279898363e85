// The vendored vector index builds, links its dispatched kernels, searches and
// round-trips through a byte buffer in the configuration the semantic index
// uses: cosine metric, 32-bit floats, 768 dimensions.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <usearch/index_dense.hpp>

namespace {

using unum::usearch::index_dense_config_t;
using unum::usearch::index_dense_t;
using unum::usearch::index_limits_t;
using unum::usearch::memory_mapped_file_t;
using unum::usearch::metric_kind_t;
using unum::usearch::metric_punned_t;
using unum::usearch::scalar_kind_t;

constexpr std::size_t kDimensions = 768;

std::vector<std::vector<float>> random_vectors(std::size_t count) {
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> vectors(count, std::vector<float>(kDimensions));
  for (auto& vector : vectors)
    for (float& x : vector) x = normal(rng);
  return vectors;
}

index_dense_t make_index() {
  index_dense_config_t config;
  config.connectivity = 16;
  config.expansion_add = 128;
  config.expansion_search = 64;
  auto made = index_dense_t::make(metric_punned_t(kDimensions, metric_kind_t::cos_k, scalar_kind_t::f32_k), config);
  EXPECT_TRUE(made) << made.error.what();
  return std::move(made.index);
}

std::vector<std::uint64_t> nearest(const index_dense_t& index, const std::vector<float>& query, std::size_t count) {
  auto result = index.search(query.data(), count);
  EXPECT_TRUE(result) << result.error.what();
  std::vector<std::uint64_t> keys(result.size());
  result.dump_to(keys.data());
  return keys;
}

TEST(USearchSmoke, BuildSearchSaveAndLoad) {
  const auto vectors = random_vectors(64);
  index_dense_t index = make_index();
  ASSERT_TRUE(index.try_reserve(index_limits_t(vectors.size(), 1)));
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    auto added = index.add(1000 + i, vectors[i].data());
    ASSERT_TRUE(added) << added.error.what();
  }
  ASSERT_EQ(index.size(), vectors.size());
  ASSERT_EQ(index.dimensions(), kDimensions);
  // The kernel is chosen at run time from the processor's features.
  const std::string isa = index.metric().isa_name();
  RecordProperty("isa", isa);
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    EXPECT_NE(isa, "serial");
  }
#endif
  EXPECT_NE(isa, "uninitialized");

  // Each stored vector is its own nearest neighbour at distance ~0.
  for (std::size_t i : {0u, 17u, 63u}) {
    auto result = index.search(vectors[i].data(), 3);
    ASSERT_TRUE(result);
    ASSERT_GE(result.size(), 1u);
    EXPECT_EQ(result[0].member.key, 1000 + i);
    EXPECT_NEAR(result[0].distance, 0.0f, 1e-4f);
  }
  // The kernel agrees with a plain cosine distance.
  const auto& a = vectors[0];
  const auto& b = vectors[1];
  double dot = 0, na = 0, nb = 0;
  for (std::size_t d = 0; d < kDimensions; ++d) {
    dot += double(a[d]) * b[d];
    na += double(a[d]) * a[d];
    nb += double(b[d]) * b[d];
  }
  const double expected = 1.0 - dot / std::sqrt(na * nb);
  EXPECT_NEAR(index.distance_between(1000, b.data()).min, expected, 1e-4);

  std::string buffer(index.serialized_length(), '\0');
  auto saved = index.save(memory_mapped_file_t(reinterpret_cast<unum::usearch::byte_t*>(buffer.data()), buffer.size()));
  ASSERT_TRUE(saved) << saved.error.what();

  index_dense_t loaded = make_index();
  {
    // The index copies what it needs; the buffer may go away afterwards.
    std::string copy = buffer;
    auto status = loaded.load(memory_mapped_file_t(reinterpret_cast<unum::usearch::byte_t*>(copy.data()), copy.size()));
    ASSERT_TRUE(status) << status.error.what();
  }
  EXPECT_EQ(loaded.size(), vectors.size());
  EXPECT_EQ(loaded.dimensions(), kDimensions);
  EXPECT_EQ(nearest(loaded, vectors[17], 5), nearest(index, vectors[17], 5));
}

}  // namespace
