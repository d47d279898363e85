/*
 * Tests the registry that holds prepared graphs in memory and the route a vector index takes
 * through the store. Chunk vectors are built into an index, serialized to a blob with its SHA-256,
 * written to the generation row and loaded back as a searchable graph. The registry tests need no
 * database, while the graph tests share a fixture that owns one generation and saves a blob
 * between serializing and loading. Most refusals are checked by their exact message, so a test
 * also shows which check fired first.
 */
#include "trovex-service/ann_graph.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "trovex-service/tests/store_fixture.h"

namespace trovex {
namespace {

using testing::ChunkRow;
using testing::kTestDimensions;
using testing::StoreTest;
using testing::unit_vector;
using testing::vector_blob;

// Each call returns a separate graph object, so tests can tell graphs apart by pointer even though
// all of them are empty.
SharedGraph empty_graph() {
  auto index = new_ann_index(kTestDimensions);
  EXPECT_TRUE(index) << index.error().to_string();
  EXPECT_TRUE(index->reserve(0));
  return make_prepared_graph(std::move(*index));
}

// The lookup result has three layers: an error, no match, or a graph, which must then be the very
// same object. An error also fails the EXPECT here, so a test that wants false cannot pass just
// because the lookup broke.
bool holds(PreparedGraphRegistry& registry, std::int64_t generation, std::string_view sha, const SharedGraph& graph) {
  auto found = lookup_prepared_graph(registry, generation, "fp", sha);
  EXPECT_TRUE(found) << found.error().to_string();
  return found && *found && **found == graph;
}

TEST(PreparedGraphRegistryTest, KeepsTheTwoNewestAndMatchesEveryField) {
  auto registry = new_prepared_graph_registry();
  const SharedGraph first = empty_graph(), second = empty_graph(), third = empty_graph();
  for (const auto& [generation, sha, graph] : {std::tuple{1, "a", first}, {2, "b", second}, {3, "c", third}}) {
    auto guard = register_prepared_graph(registry, generation, "fp", sha, graph);
    ASSERT_TRUE(guard);
    // Without the commit, the guard would take its entry out again at the end of each turn. The
    // third registration pushes out generation 1 and leaves 2 and 3.
    commit_prepared_graph(std::move(*guard));
  }
  EXPECT_EQ(registry->size_for_testing(), 2u);
  EXPECT_FALSE(holds(*registry, 1, "a", first));
  EXPECT_TRUE(holds(*registry, 2, "b", second));
  EXPECT_TRUE(holds(*registry, 3, "c", third));
  // Every field must match byte for byte.
  EXPECT_FALSE(holds(*registry, 3, "C", third));
  // Generation 2 and digest "c" both exist, but in different entries, so matching only one of the
  // fields would wrongly find a graph.
  EXPECT_FALSE(holds(*registry, 2, "c", third));
  auto other_fingerprint = lookup_prepared_graph(*registry, 3, "fp2", "c");
  // No match is a successful lookup with an empty value, not an error.
  ASSERT_TRUE(other_fingerprint);
  EXPECT_FALSE(*other_fingerprint);
}

TEST(PreparedGraphRegistryTest, UncommittedGuardRemovesOnlyItsOwnGraph) {
  auto registry = new_prepared_graph_registry();
  const SharedGraph kept = empty_graph(), dropped = empty_graph();
  {
    auto guard = register_prepared_graph(registry, 7, "fp", "same", kept);
    ASSERT_TRUE(guard);
    commit_prepared_graph(std::move(*guard));
  }
  {
    // Equal fields, another graph object.
    auto guard = register_prepared_graph(registry, 7, "fp", "same", dropped);
    ASSERT_TRUE(guard);
    // Entries are not merged when their fields are equal; both graphs count.
    EXPECT_EQ(registry->size_for_testing(), 2u);
  }
  // The second guard left its scope uncommitted. Removal goes by graph identity: going by fields
  // would have taken the kept graph too.
  EXPECT_EQ(registry->size_for_testing(), 1u);
  EXPECT_TRUE(holds(*registry, 7, "same", kept));
}

TEST(PreparedGraphRegistryTest, BrokenLockRefusesEverythingAndLeavesTheQueue) {
  auto registry = new_prepared_graph_registry();
  auto guard = register_prepared_graph(registry, 1, "fp", "a", empty_graph());
  ASSERT_TRUE(guard);
  // The guard is still uncommitted. Moving it into a local of the next block runs its destructor
  // while the registry is broken, and the entry must then stay, so the size is still 1.
  registry->mark_broken();
  { auto moved = std::move(*guard); }
  EXPECT_EQ(registry->size_for_testing(), 1u);
  auto looked = lookup_prepared_graph(*registry, 1, "fp", "a");
  ASSERT_FALSE(looked);
  EXPECT_EQ(looked.error().to_string(), "Prepared graph registry unavailable");
  auto registered = register_prepared_graph(registry, 2, "fp", "b", empty_graph());
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().to_string(), "Prepared graph registry unavailable");
}

class AnnGraphTest : public StoreTest {
 protected:
  std::int64_t generation_ = 0;
  void SetUp() override {
    StoreTest::SetUp();
    // The generation is inserted into the store, so the base SetUp has to run first.
    generation_ = add_generation();
  }

  void add_vector(std::int64_t passage_id, std::string vector) {
    ChunkRow chunk;
    chunk.passage_id = passage_id;
    chunk.vector = std::move(vector);
    add_chunk(generation_, chunk);
  }

  // Writes the digest exactly as given, without checking it against the blob, which lets tests
  // store pairs that do not belong together. A failed ASSERT leaves only this helper, not the
  // calling test.
  void store_blob(std::string_view blob, std::string_view sha) {
    auto statement = store_->connection.prepare("UPDATE semantic_generations SET ann_blob=?1,ann_sha256=?2 WHERE id=?3");
    ASSERT_TRUE(statement);
    ASSERT_TRUE(statement->bind_blob(1, blob));
    ASSERT_TRUE(statement->bind(2, sha));
    ASSERT_TRUE(statement->bind(3, generation_));
    ASSERT_TRUE(statement->run());
  }

  // Success becomes the text "loaded", so an unexpected success shows up as a plain string
  // mismatch against the wanted message.
  std::string load_error() {
    auto loaded = load_generation_graph(*store_, generation_);
    return loaded ? "loaded" : loaded.error().to_string();
  }
};

TEST_F(AnnGraphTest, BuildsInRowOrderSavesLoadsAndSearches) {
  // Passage n gets the unit vector of axis n-1, so passage 3 lies along axis 2.
  for (std::size_t axis = 0; axis < kTestDimensions; ++axis) add_vector(static_cast<std::int64_t>(axis + 1), unit_vector(axis));
  auto built = build_ann_index(*store_, generation_);
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_EQ(built->size(), kTestDimensions);
  auto serialized = serialize_ann_index(*built);
  ASSERT_TRUE(serialized) << serialized.error().to_string();
  EXPECT_EQ(serialized->blob.size(), built->serialized_length());
  EXPECT_EQ(serialized->sha256, sha256_hex(serialized->blob));
  store_blob(serialized->blob, serialized->sha256);

  auto graph = load_generation_graph(*store_, generation_);
  ASSERT_TRUE(graph) << graph.error().to_string();
  // Points almost wholly along axis 2, with a small share on axis 0. Passage 3 is therefore
  // nearest, and passage 1 would come second if the filter below did not exclude key 1.
  const std::vector<float> query = {0.1F, 0.0F, 0.99F, 0.0F};
  // Two passes in a row: a result must not keep the only thread context.
  for (int pass = 0; pass < 2; ++pass) {
    auto matches = (*graph)->index.search(query, 2, [](std::uint64_t key) { return key != 1; });
    ASSERT_TRUE(matches) << matches.error().to_string();
    ASSERT_EQ(matches->size(), 2u);
    // Search keys are chunk rowids, not passage ids, so the expected key is read from the table.
    const std::int64_t third_row = query_int("SELECT rowid FROM semantic_chunks WHERE passage_id=3");
    EXPECT_EQ((*matches)[0].key, static_cast<std::uint64_t>(third_row));
  }
}

TEST_F(AnnGraphTest, EmptyGenerationMakesAnEmptyGraphThatLoads) {
  auto built = build_ann_index(*store_, generation_);
  ASSERT_TRUE(built) << built.error().to_string();
  auto serialized = serialize_ann_index(*built);
  ASSERT_TRUE(serialized);
  store_blob(serialized->blob, serialized->sha256);
  auto graph = load_generation_graph(*store_, generation_);
  ASSERT_TRUE(graph) << graph.error().to_string();
  // Asking for five matches from an empty graph gives an empty list, not an error.
  auto matches = (*graph)->index.search(std::vector<float>{1, 0, 0, 0}, 5, [](std::uint64_t) { return true; });
  ASSERT_TRUE(matches);
  EXPECT_TRUE(matches->empty());
}

TEST_F(AnnGraphTest, RefusesBadVectors) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Three and five floats sit on either side of the required four. NaN and infinity have the right
  // length, so they get past the length check and reach the value check.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {vector_blob({1, 0, 0}), "Invalid staging embedding length"},
      {vector_blob({1, 0, 0, 0, 0}), "Invalid staging embedding length"},
      {vector_blob({1, 0, nan, 0}), "Invalid staging embedding values"},
      {vector_blob({inf, 0, 0, 0}), "Invalid staging embedding values"},
  };
  for (const auto& [vector, message] : cases) {
    exec("DELETE FROM semantic_chunks");
    // A valid first row makes sure the build checks later rows as well.
    add_vector(1, unit_vector(0));
    add_vector(2, vector);
    auto built = build_ann_index(*store_, generation_);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().to_string(), message);
  }
}

// A single statement inserts one row more than the limit. Each vector is one byte long, so reading
// any of them would give the length message instead of the budget message.
TEST_F(AnnGraphTest, ChunkBudgetIsCheckedBeforeAnyVectorIsRead) {
  // Vectors that would fail if read: only the count may refuse them.
  exec(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<{}) "
      "INSERT INTO semantic_chunks(generation,passage_id,ordinal,path,kind,number,content_hash,start_byte,end_byte,"
      "snippet,vector) SELECT {},i,0,'/r/a','line',1,'',0,0,'',x'00' FROM n",
      kMaxAnnChunks + 1, generation_));
  auto built = build_ann_index(*store_, generation_);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().to_string(), "ANN generation exceeds 100000 chunks");
}

TEST_F(AnnGraphTest, LoadingChecksSizeDigestHeaderAndDimensions) {
  // No blob has been stored yet; a missing one shares its message with an oversized one.
  EXPECT_EQ(load_error(), "Missing or oversized ANN generation; rebuild embeddings explicitly");

  add_vector(1, unit_vector(0));
  add_vector(2, unit_vector(1));
  auto built = build_ann_index(*store_, generation_);
  ASSERT_TRUE(built);
  auto serialized = serialize_ann_index(*built);
  ASSERT_TRUE(serialized);
  std::string upper = serialized->sha256;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The digest is right except for its letter case, so the comparison must be exact.
  store_blob(serialized->blob, upper);
  EXPECT_EQ(load_error(), "ANN generation SHA256 mismatch; rebuild embeddings explicitly");

  // A blob whose digest matches but whose counts were forged.
  const std::string corrupt = "Corrupt ANN generation; rebuild embeddings explicitly";
  // Each damaged blob below is stored with a freshly computed digest. The hash check passes, and
  // the refusal has to come from reading the blob's structure.
  std::string forged = serialized->blob;
  forged[0] = '\xff';
  forged[1] = '\xff';
  forged[2] = '\xff';
  store_blob(forged, sha256_hex(forged));
  EXPECT_EQ(load_error(), corrupt);
  const std::string truncated = serialized->blob.substr(0, serialized->blob.size() - 1);
  store_blob(truncated, sha256_hex(truncated));
  EXPECT_EQ(load_error(), corrupt);
  // One surplus byte is refused just like one missing byte: the blob's length must fit its
  // contents exactly.
  const std::string grown = serialized->blob + '\0';
  store_blob(grown, sha256_hex(grown));
  EXPECT_EQ(load_error(), corrupt);

  // Saved by a graph of other dimensions: loads, then is refused.
  auto wider = new_ann_index(kTestDimensions + 1);
  ASSERT_TRUE(wider);
  ASSERT_TRUE(wider->reserve(1));
  // Five components match this index of kTestDimensions + 1. The blob and its digest are both
  // valid, which leaves the dimension comparison as the only reason to refuse.
  ASSERT_TRUE(wider->add(1, std::vector<float>{1, 0, 0, 0, 0}));
  auto other = serialize_ann_index(*wider);
  ASSERT_TRUE(other);
  store_blob(other->blob, other->sha256);
  EXPECT_EQ(load_error(), "ANN dimensions differ from embedding provider");
}

}  // namespace
}  // namespace trovex
