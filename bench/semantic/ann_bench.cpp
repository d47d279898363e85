// The ANN graph of one generation: build_ann_index from the chunk rows,
// saved to its blob with the checksum, beside the floor of the library's own
// add loop over the same vectors held in memory.
//
//   trovex_ann_bench build DIR N     stores N synthetic 768-dimension unit
//                                    vectors as one generation in DIR/index.db,
//                                    then times build_ann_index and the save
//   trovex_ann_bench floor N         adds the same N vectors to a bare index
//                                    of the same settings and saves it
//
// Each prints seconds, the blob size, the raw vector bytes and the process's
// peak RSS; run each case in a process of its own.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <usearch/index_dense.hpp>

#include "bench/bench_support.h"
#include "trovex-core/database/index_handle.h"
#include "trovex-service/ann_graph.h"
#include "trovex-service/store.h"

namespace {

using namespace trovex;
using namespace trovex::bench;

constexpr std::size_t kDimensions = 768;

long peak_rss_mib() { return peak_rss_kib() / 1024; }

// The same vectors for both cases: seeded, normalised.
std::vector<float> unit_vector(std::mt19937& rng) { return random_unit_vector(rng, kDimensions); }

void report(const char* what, std::size_t n, double seconds, std::size_t blob_bytes) {
  std::printf("%s n=%zu seconds=%.3f blob_mib=%.1f raw_vector_mib=%.1f peak_rss_mib=%ld\n", what, n, seconds,
              blob_bytes / 1048576.0, n * kDimensions * sizeof(float) / 1048576.0, peak_rss_mib());
}

int run_build(const std::filesystem::path& dir, std::size_t n) {
  const auto db = dir / "index.db";
  std::filesystem::remove(db);
  { auto index = check(open_search_database(db), "open index"); }
  SemanticStore store = check(open_semantic_store(db, kDimensions), "open store");
  check(store.connection.execute("INSERT INTO semantic_generations(id,fingerprint,dimensions) VALUES (1,'bench',768)"),
        "generation");
  check(store.connection.execute("BEGIN"), "begin");
  {
    auto insert = check(store.connection.prepare(
                            "INSERT INTO semantic_chunks(generation,passage_id,ordinal,path,kind,number,content_hash,"
                            "start_byte,end_byte,snippet,vector) VALUES (1,?1,0,'/p','line',1,'',0,0,'',?2)"),
                        "prepare");
    std::mt19937 rng(7);
    for (std::size_t i = 0; i < n; ++i) {
      const std::vector<float> v = unit_vector(rng);
      check(insert.bind(1, static_cast<std::int64_t>(i + 1)), "bind");
      check(insert.bind_blob(2, std::string_view(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float))),
            "bind");
      check(insert.run(), "insert");
      insert.reset();
    }
  }
  check(store.connection.execute("COMMIT"), "commit");

  const auto start = Clock::now();
  AnnIndex index = check(build_ann_index(store, 1), "build");
  const double built = seconds_since(start);
  const SerializedGraph serialized = check(serialize_ann_index(index), "save");
  const double saved = seconds_since(start);
  std::printf("build_ann_index seconds=%.3f; save and SHA-256 seconds=%.3f\n", built, saved - built);
  report("trovex", n, saved, serialized.blob.size());
  return 0;
}

int run_floor(std::size_t n) {
  namespace us = unum::usearch;
  std::vector<std::vector<float>> vectors;
  std::mt19937 rng(7);
  for (std::size_t i = 0; i < n; ++i) vectors.push_back(unit_vector(rng));
  us::index_dense_config_t config;
  config.connectivity = 16;
  config.expansion_add = 128;
  config.expansion_search = 64;
  const auto start = Clock::now();
  auto made = us::index_dense_t::make(us::metric_punned_t(kDimensions, us::metric_kind_t::cos_k, us::scalar_kind_t::f32_k),
                                      config, us::default_free_value<us::default_key_t>(), us::index_limits_t(n, 1));
  if (!made) {
    std::fprintf(stderr, "make: %s\n", made.error.release());
    return 1;
  }
  for (std::size_t i = 0; i < n; ++i) {
    auto added = made.index.add(i + 1, vectors[i].data());
    if (!added) {
      std::fprintf(stderr, "add: %s\n", added.error.release());
      return 1;
    }
  }
  std::string blob(made.index.serialized_length(), '\0');
  auto saved = made.index.save(us::memory_mapped_file_t(reinterpret_cast<us::byte_t*>(blob.data()), blob.size()));
  if (!saved) {
    std::fprintf(stderr, "save: %s\n", saved.error.release());
    return 1;
  }
  report("floor", n, seconds_since(start), blob.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "build") == 0) return run_build(argv[2], std::strtoull(argv[3], nullptr, 10));
  if (argc == 3 && std::strcmp(argv[1], "floor") == 0) return run_floor(std::strtoull(argv[2], nullptr, 10));
  std::fprintf(stderr, "usage: trovex_ann_bench build DIR N | floor N\n");
  return 2;
}
