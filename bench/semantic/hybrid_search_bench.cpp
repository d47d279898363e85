// Hybrid search in process over N text chunks of clustered 768-dimension
// vectors, one chunk per file, with an embedding provider that answers at
// once (so the worker's embedding time is excluded):
//
//   trovex_hybrid_search_bench DIR N [QUERIES]
//
// builds DIR/index.db (N files, passages and chunks, the generation's graph
// and blob) and prints, over QUERIES distinct queries (default 200):
//   - hybrid_search latency, median and 95th percentile;
//   - the lexical search alone for the same query texts;
//   - an exact brute-force scan of the same vectors (top 10), the floor the
//     graph must beat;
//   - recall@10 of the graph's search against that exact scan;
//   - the same semantic search repeated (eligibility cache hit, one row of
//     semantic_meta read) against its cold first call (full eligibility scan).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/sha256.h"
#include "bench/bench_support.h"
#include "trovex-core/database/index_handle.h"
#include "trovex-core/search/lexical_search.h"
#include "trovex-service/ann_graph.h"
#include "trovex-service/fusion.h"
#include "trovex-service/hybrid_search.h"
#include "trovex-service/semantic_retrieval.h"
#include "trovex-service/store.h"

namespace {

using namespace trovex;
using namespace trovex::bench;

// Vector length shared by the corpus, the store and the provider; one stored vector takes 768*4 =
// 3072 bytes.
constexpr std::size_t kDimensions = 768;
constexpr std::size_t kPointsPerCluster = 100;
// Written with the generation in build_index and passed again to the service and the semantic
// searches; one constant keeps these equal. It is formatted into SQL between single quotes, so it
// must not contain one.
constexpr std::string_view kFingerprint = "bench-model:byte64k-overlap512-title512-v1:bench-media:bench-policy";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Scales the vector to length 1: (3, 4) has norm 5 and becomes (0.6, 0.8). The vector must not be
// all zeros, as the norm is the divisor.
void normalise(std::vector<float>& v) {
  float sum = 0;
  for (float x : v) sum += x * x;
  const float norm = std::sqrt(sum);
  for (float& x : v) x /= norm;
}

// Cluster centres at random; each point a centre plus noise, normalised.
struct Corpus {
  std::vector<std::vector<float>> centres;
  // Point i was drawn around centre i % centres.size(), and build_index stores it as the chunk of
  // note i.
  std::vector<std::vector<float>> points;
};

// The spread applies to each component, so the noise grows with the dimension. At 0.03 its length
// is about 0.03*sqrt(768) = 0.83 against a centre of length 1, which leaves a cosine to the centre
// of about 0.77. The queries use 0.05, noise of about 1.39, and so lie further out than the
// points.
std::vector<float> near(const std::vector<float>& centre, std::mt19937& rng, float spread) {
  std::normal_distribution<float> normal(0.0F, spread);
  std::vector<float> v = centre;
  for (float& x : v) x += normal(rng);
  normalise(v);
  return v;
}

// Centres are drawn before points, and main later draws the query vectors from the same generator.
// The fixed seed makes runs repeatable, but changing n or the order of draws changes the queries
// as well.
Corpus make_corpus(std::size_t n, std::mt19937& rng) {
  Corpus corpus;
  std::normal_distribution<float> normal;
  // At least one cluster, since the count is used as a divisor below: n=50 would otherwise give 0.
  // With n=250 there are 2 clusters of 125 points.
  const std::size_t clusters = std::max<std::size_t>(1, n / kPointsPerCluster);
  for (std::size_t c = 0; c < clusters; ++c) {
    std::vector<float> centre(kDimensions);
    for (float& x : centre) x = normal(rng);
    normalise(centre);
    corpus.centres.push_back(std::move(centre));
  }
  for (std::size_t i = 0; i < n; ++i) corpus.points.push_back(near(corpus.centres[i % clusters], rng, 0.03F));
  return corpus;
}

// Depends only on its arguments, because build_index calls it once for the passage and again for
// the chunk's content hash, and both need the same text. For i=12 and 10 clusters it names topic2
// and, from 84 % 10, topic4.
std::string passage_text(std::size_t i, std::size_t clusters) {
  return fmt::format("note {} on topic{} with some words about topic{}", i, i % clusters, (i * 7) % clusters);
}

// Answers every query with the next vector of a fixed list.
class ListProvider final : public EmbeddingProvider {
 public:
  std::vector<std::vector<float>> vectors;
  // Position of the next answer. main sets it before each hybrid search, so that query q is
  // answered with vectors[q].
  std::size_t next = 0;
  std::size_t max_batch_size() const override { return 8; }
  const std::string& embedder_identity() const override { return identity_; }
  std::size_t embedding_dimensions() const override { return kDimensions; }
  // Only query embedding is served. The index is filled directly by build_index, so the document,
  // image and audio calls just fail.
  Result<std::vector<TextWindow>> plan_windows(std::string_view, std::string_view) override { return fail("no"); }
  Result<std::vector<Embedding>> embed_documents(std::span<const std::string>, std::string_view) override {
    return fail("no");
  }
  // The other query methods forward here, so each call through any of them advances next by one.
  // The list wraps at its end and must not be empty.
  Result<Embedding> embed_query(std::string_view) override { return vectors[next++ % vectors.size()]; }
  Result<Embedding> embed_code_query(std::string_view t) override { return embed_query(t); }
  Result<Embedding> embed_code_query_profiled(std::string_view t) override { return embed_query(t); }
  Result<Embedding> embed_query_profiled(std::string_view t) override { return embed_query(t); }
  PerformanceCounters take_performance_counters() const override { return {}; }
  Result<std::vector<Embedding>> embed_images(std::span<const std::filesystem::path>, std::uint32_t) override {
    return fail("no");
  }
  Result<Embedding> embed_audio(std::span<const float>) override { return fail("no"); }
  std::optional<WorkerInfo> describe_runtime() const override { return std::nullopt; }

 private:
  std::string identity_ = "bench-model";
};

// Files and passages are written and committed first, then the chunks that are selected from them,
// then the graph built from the chunks. The generation is made active last.
void build_index(const std::filesystem::path& db, const Corpus& corpus) {
  std::filesystem::remove(db);
  const std::size_t clusters = corpus.centres.size();
  IndexHandle index = check(open_search_database(db), "open index");
  SemanticStore store = check(open_semantic_store(db, kDimensions), "open store");
  check(index.connection.execute("BEGIN"), "begin");
  {
    auto file = check(index.connection.prepare(
                          "INSERT INTO files(path,root,filename,content,size,mtime,extension) "
                          "VALUES(?1,'/bench',?2,?3,100,1,'txt')"),
                      "prepare");
    auto passage =
        check(index.connection.prepare("INSERT INTO passages(text,file_path,kind,number) VALUES(?1,?2,'line',1)"),
              "prepare");
    for (std::size_t i = 0; i < corpus.points.size(); ++i) {
      const std::string name = fmt::format("note{}.txt", i), path = "/bench/" + name;
      const std::string text = passage_text(i, clusters);
      check(file.bind_all(path, name, text), "bind");
      check(file.run(), "file");
      file.reset();
      check(passage.bind_all(text, path), "bind");
      check(passage.run(), "passage");
      passage.reset();
    }
  }
  // The store is a second connection to the same file and sees the passages only once this commit
  // is done.
  check(index.connection.execute("COMMIT"), "commit");

  check(store.connection.execute(fmt::format(
            "INSERT INTO semantic_generations(id,fingerprint,dimensions) VALUES (1,'{}',{})", kFingerprint, kDimensions)),
        "generation");
  check(store.connection.execute("BEGIN"), "begin");
  {
    // The passage id and snippet are read from the passages table by path. Each path has exactly
    // one passage here, so each run adds one chunk; a path without a passage would add none and
    // raise no error.
    auto chunk = check(store.connection.prepare(
                           "INSERT INTO semantic_chunks(generation,passage_id,ordinal,path,kind,number,content_hash,"
                           "start_byte,end_byte,snippet,vector,source_type) "
                           "SELECT 1,p.rowid,0,p.file_path,'line',1,?1,0,length(p.text),p.text,?2,'text' "
                           "FROM passages p WHERE p.file_path=?3"),
                       "prepare");
    for (std::size_t i = 0; i < corpus.points.size(); ++i) {
      const auto& v = corpus.points[i];
      check(chunk.bind(1, sha256_hex(passage_text(i, clusters))), "bind");
      check(chunk.bind_blob(2, std::string_view(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float))),
            "bind");
      check(chunk.bind(3, fmt::format("/bench/note{}.txt", i)), "bind");
      check(chunk.run(), "chunk");
      chunk.reset();
    }
  }
  check(store.connection.execute("COMMIT"), "commit");

  const auto start = Clock::now();
  // The clock started above runs until the printf, so graph_build_s also includes serialising the
  // graph, writing the blob and activating the generation.
  const AnnIndex graph = check(build_ann_index(store, 1), "build graph");
  const SerializedGraph serialized = check(serialize_ann_index(graph), "save graph");
  auto update = check(store.connection.prepare("UPDATE semantic_generations SET ann_blob=?1,ann_sha256=?2 WHERE id=1"),
                      "prepare");
  check(update.bind_blob(1, serialized.blob), "bind");
  check(update.bind(2, serialized.sha256), "bind");
  check(update.run(), "store blob");
  // Done after the blob is stored, so the generation already has its graph when it becomes active.
  check(store.connection.execute("UPDATE semantic_meta SET active_generation=1"), "activate");
  std::printf("corpus n=%zu clusters=%zu graph_build_s=%.1f blob_mib=%.1f\n", corpus.points.size(), clusters,
              ms_since(start) / 1000, serialized.blob.size() / 1048576.0);
}

struct Summary {
  double median = 0, p95 = 0;
};

// Needs at least one value. The indexes are truncated: 50 values give ms[25] and ms[47], and 5
// values give ms[2] and ms[4], so the p95 of so few is simply the largest.
Summary summarise(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

void print(const char* what, const std::vector<double>& ms) {
  const Summary s = summarise(ms);
  std::printf("%-34s median_ms=%.3f p95_ms=%.3f\n", what, s.median, s.p95);
}

// The exact top 10 of all vectors by cosine (the vectors are unit length).
std::vector<std::uint64_t> exact_top(const std::vector<std::vector<float>>& points, const std::vector<float>& query,
                                     const std::vector<std::int64_t>& row_ids) {
  std::vector<std::pair<float, std::uint64_t>> scored(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    float dot = 0;
    for (std::size_t d = 0; d < kDimensions; ++d) dot += points[i][d] * query[d];
    // The product is negated so that an ascending sort puts the best match first: 0.9 is stored as
    // -0.9 and comes before -0.4. Equal scores fall back to the smaller row id. row_ids must be in
    // the same order as points.
    scored[i] = {-dot, static_cast<std::uint64_t>(row_ids[i])};
  }
  // Only the first 10 places are put in order, or fewer when the corpus is smaller; the rest stays
  // unsorted.
  std::partial_sort(scored.begin(), scored.begin() + std::min<std::size_t>(10, scored.size()), scored.end());
  std::vector<std::uint64_t> top;
  for (std::size_t i = 0; i < std::min<std::size_t>(10, scored.size()); ++i) top.push_back(scored[i].second);
  return top;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DIR N [QUERIES]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path db = std::filesystem::path(argv[1]) / "index.db";
  const std::size_t n = std::strtoull(argv[2], nullptr, 10);
  const std::size_t queries = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 200;

  std::mt19937 rng(11);
  const Corpus corpus = make_corpus(n, rng);
  build_index(db, corpus);

  HybridSearchService service;
  service.index = check(open_search_database(db), "open index");
  service.store = check(open_semantic_store(db, kDimensions), "open store");
  service.fingerprint = std::string(kFingerprint);
  auto provider = std::make_unique<ListProvider>();
  // Taken before the pointer is moved into the service. The move does not relocate the object, so
  // the reference stays valid while the service owns the provider.
  ListProvider& list = *provider;
  for (std::size_t q = 0; q < queries; ++q) list.vectors.push_back(near(corpus.centres[q % corpus.centres.size()], rng, 0.05F));
  service.provider = std::move(provider);
  const std::size_t clusters = corpus.centres.size();
  // Uses the same q % clusters as the query vectors, so the text and the vector of query q aim at
  // the same topic. The trailing q makes each text distinct.
  const auto query_text = [&](std::size_t q) { return fmt::format("topic{} words {}", q % clusters, q); };

  // Chunk row ids in corpus order, for the exact scan.
  std::vector<std::int64_t> row_ids;
  {
    // build_index inserted the chunks in corpus order into a new table, so ascending rowid gives
    // row_ids[i] for points[i].
    auto rows = check(service.store.connection.prepare("SELECT rowid FROM semantic_chunks ORDER BY rowid"), "prepare");
    while (check(rows.step(), "step")) row_ids.push_back(rows.column_int64(0));
  }

  // Cold first call against the eligibility cache hit path.
  {
    const auto cold_start = Clock::now();
    // Has to be the first search through this store, since it is meant to include loading the
    // graph and filling the eligibility cache.
    check(search_semantic_quiet(service.store, list.vectors[0], kFingerprint, 10, {}, std::nullopt), "cold");
    const double cold = ms_since(cold_start);
    std::vector<double> warm;
    for (int i = 0; i < 50; ++i) {
      const auto start = Clock::now();
      check(search_semantic_quiet(service.store, list.vectors[0], kFingerprint, 10, {}, std::nullopt), "warm");
      warm.push_back(ms_since(start));
    }
    std::vector<double> rescans;
    for (int i = 0; i < 5; ++i) {
      // Drops the eligibility cache but keeps the loaded graph, so these calls show the cost of
      // the scan without the graph load.
      service.store.eligibility_cache.reset();
      const auto start = Clock::now();
      check(search_semantic_quiet(service.store, list.vectors[0], kFingerprint, 10, {}, std::nullopt), "rescan");
      rescans.push_back(ms_since(start));
    }
    std::printf("%-34s ms=%.3f (graph load included)\n", "semantic first call", cold);
    print("semantic, eligibility scan", rescans);
    print("semantic, eligibility cache hit", warm);
  }

  std::vector<double> hybrid_ms, lexical_ms, exact_ms;
  double recall_sum = 0;
  // Relies on the semantic searches above having filled cached_graph; moved ahead of them, this
  // would find no loaded graph.
  const SharedGraph graph = service.store.cached_graph->graph;
  for (std::size_t q = 0; q < queries; ++q) {
    const std::string text = query_text(q);
    // Set anew for each query, so the hybrid search, the exact scan and the graph search below all
    // work with list.vectors[q].
    list.next = q;
    auto start = Clock::now();
    check(hybrid_search_with_metrics(service, text, 10, {}, false), "hybrid");
    hybrid_ms.push_back(ms_since(start));

    start = Clock::now();
    check(lexical_search_quiet(service.index, text, candidate_pool_size(10), {}), "lexical");
    lexical_ms.push_back(ms_since(start));

    start = Clock::now();
    const auto exact = exact_top(corpus.points, list.vectors[q], row_ids);
    exact_ms.push_back(ms_since(start));

    // The predicate accepts every key, so the graph searches the same unrestricted set as the
    // exact scan. This call is not timed.
    const auto found = check(graph->index.search(list.vectors[q], 10, [](std::uint64_t) { return true; }), "ann");
    const std::unordered_set<std::uint64_t> truth(exact.begin(), exact.end());
    std::size_t hits = 0;
    // The graph's keys are chunk row ids, the same ids exact_top returns. Only membership counts,
    // not order: 9 shared ids out of 10 add 0.9 to the sum.
    for (const AnnMatch& m : found) hits += truth.contains(m.key);
    recall_sum += static_cast<double>(hits) / static_cast<double>(exact.size());
  }
  print("hybrid_search (no embedding)", hybrid_ms);
  print("lexical search alone", lexical_ms);
  print("exact scan, one core", exact_ms);
  std::printf("%-34s %.4f\n", "recall@10 of the graph", recall_sum / static_cast<double>(queries));
  return 0;
}
