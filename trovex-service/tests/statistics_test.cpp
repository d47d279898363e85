/*
 * Checks read_index_statistics against a database that StoreTest builds, then, in the last test,
 * open_semantic_search_database against a file of its own. The statistics tests write rows through
 * the fixture's connections and read them back by path alone, so the results come from the file
 * and not from an open store. StatisticsTest starts each test with the same small corpus, and
 * activate() adds a generation that is current with it. Changing one thing after that, such as the
 * fingerprint, blob, corpus or schema version, shows which field of the result reacts.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "trovex-assets/pins/model_pins.h"
#include "trovex-service/semantic_open.h"
#include "trovex-service/tests/fake_provider.h"
#include "trovex-service/tests/store_fixture.h"

namespace trovex {
namespace {

using testing::StoreTest;

// Computed from the built-in pins rather than written out, so a change of pins does not break
// these tests.
std::string expected_fingerprint() { return format_generation_fingerprint(embedder_identity(builtin_model_pins())); }

class StatisticsTest : public StoreTest {
 protected:
  // Two passages and one image give the pending counts used below: 2 text units, or 3 with media.
  // The base SetUp must run first, because add_file needs the connection it opens. Each added file
  // also moves corpus_revision, which therefore stands at 2 before a test begins.
  void SetUp() override {
    StoreTest::SetUp();
    add_file("/r/a.txt");
    add_passage("/r/a.txt", "one");
    add_passage("/r/a.txt", "two");
    add_file("/r/b.png");
  }

  // An active generation of 768 dimensions with a blob (or none), current
  // with the corpus.
  std::int64_t activate(std::string_view fingerprint, bool with_blob = true) {
    const std::int64_t generation = add_generation(fingerprint, kEmbeddingDimensions);
    // Copying the current corpus_revision makes the generation up to date, so a file added
    // afterwards leaves it behind. The blob is a single byte: these tests depend on whether it is
    // there, not on its content.
    exec(fmt::format("UPDATE semantic_generations SET ann_blob={},corpus_revision=(SELECT corpus_revision FROM "
                     "semantic_meta) WHERE id={}",
                     with_blob ? "x'00'" : "NULL", generation));
    set_active(generation);
    add_chunk(generation, {});
    return generation;
  }

  IndexStatistics read(bool include_media) {
    auto statistics = read_index_statistics(db_path(), include_media);
    // A failed read is reported here and a default result returned, so the caller's checks still
    // run without dereferencing an error.
    EXPECT_TRUE(statistics) << statistics.error().to_string();
    return statistics ? *statistics : IndexStatistics{};
  }
};

TEST_F(StatisticsTest, NoGenerationIsStaleWithEveryUnitPending) {
  for (const bool media : {false, true}) {
    const IndexStatistics s = read(media);
    EXPECT_FALSE(s.active_generation);
    EXPECT_EQ(s.chunk_count, 0);
    EXPECT_TRUE(s.stale);
    EXPECT_TRUE(s.lacks_media);
    EXPECT_EQ(s.compatibility, FingerprintMatch::kIncompatible);
    EXPECT_EQ(s.pending_units, media ? 3 : 2);
    EXPECT_EQ(s.include_media, media);
  }
}

TEST_F(StatisticsTest, ClassifiesTheActiveGeneration) {
  struct Case {
    std::string name;
    std::string fingerprint;
    bool with_blob;
    bool corpus_moved;
    bool include_media;
    FingerprintMatch compatibility;
    bool lacks_media;
    bool stale;
  };
  const std::string expected = expected_fingerprint();
  const auto incompatible = FingerprintMatch::kIncompatible;
  // Compatibility and staleness vary separately. A text-only generation is current when media is
  // not asked for and stale when it is. Without an ANN blob a matching fingerprint still counts as
  // incompatible, yet lacks_media stays false.
  const std::vector<Case> cases = {
      {"full, current", expected, true, false, true, FingerprintMatch::kCompatibleWithMedia, false, false},
      {"text-only without media", expected + ":text-only", true, false, false, FingerprintMatch::kCompatibleTextOnly,
       true, false},
      {"text-only asked for media", expected + ":text-only", true, false, true,
       FingerprintMatch::kCompatibleTextOnly, true, true},
      {"another model", "other-model:fp", true, false, false, incompatible, true, true},
      {"corpus changed since", expected, true, true, false, FingerprintMatch::kCompatibleWithMedia, false, true},
      {"no ANN blob", expected, false, false, false, incompatible, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The delete cascades to the chunks, so the single chunk that activate() adds is the whole
    // count in each round.
    exec("DELETE FROM semantic_generations");
    const std::int64_t generation = activate(c.fingerprint, c.with_blob);
    // The new file has no passages, so the number of text units stays 2 and only the corpus
    // revision moves past the generation's.
    if (c.corpus_moved) add_file(fmt::format("/r/new{}.txt", generation));
    const IndexStatistics s = read(c.include_media);
    EXPECT_EQ(s.active_generation, generation);
    EXPECT_EQ(s.generation_fingerprint, c.fingerprint);
    EXPECT_EQ(s.chunk_count, 1);
    EXPECT_EQ(s.compatibility, c.compatibility);
    EXPECT_EQ(s.lacks_media, c.lacks_media);
    EXPECT_EQ(s.stale, c.stale);
    // Pending work is all or nothing: a stale index counts the whole corpus, a current one counts
    // 0.
    EXPECT_EQ(s.pending_units, c.stale ? (c.include_media ? 3 : 2) : 0);
  }
}

TEST_F(StatisticsTest, ListsTheFirstThousandMediaErrorsByPathAndWritesNothing) {
  const std::int64_t generation = activate(expected_fingerprint());
  // Inserts 1001 errors, one over the limit, in descending order: i=1 gives m1001 and i=1001 gives
  // m0001. A listing in insertion order would therefore start with the wrong path. The zero
  // padding makes text order agree with numeric order.
  exec(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1001) "
                   "INSERT INTO semantic_media_errors(generation,path,message) "
                   "SELECT {},printf('/r/m%04d.png',1002-i),'broken' FROM n",
                   generation));
  const std::string before = rows("SELECT * FROM semantic_meta");
  const IndexStatistics s = read(true);
  // Must stop the test on a mismatch, since front() and back() are undefined on an empty list.
  ASSERT_EQ(s.media_errors.size(), kMaxListedMediaErrors);
  EXPECT_EQ(s.media_errors.front().first, "/r/m0001.png");
  EXPECT_EQ(s.media_errors.back().first, "/r/m1000.png");
  EXPECT_EQ(rows("SELECT * FROM semantic_meta"), before);
}

TEST_F(StatisticsTest, RefusesNewerSchemasAndMissingFiles) {
  exec("UPDATE semantic_meta SET schema_version=9");
  auto newer = read_index_statistics(db_path(), false);
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().to_string(), "Unsupported semantic schema version 9");
  EXPECT_FALSE(read_index_statistics(tree_.path("absent.db"), false));
  // Opening a SQLite database can create the file, so the error alone would not show that nothing
  // was written.
  EXPECT_FALSE(std::filesystem::exists(tree_.path("absent.db")));
}

TEST_F(StatisticsTest, ReadsARelativePathThatLooksLikeAUriAsAFileName) {
  // "file:stats.db" read as a URI would name "stats.db", which does not exist.
  std::filesystem::create_symlink(db_path(), tree_.path("file:stats.db"));
  // The relative name only resolves inside the tree. The old directory is restored before the
  // assertions, because a failing ASSERT returns at once and would leave later tests in a
  // directory that is about to vanish.
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(tree_.root());
  auto statistics = read_index_statistics("file:stats.db", false);
  std::filesystem::current_path(previous);
  ASSERT_TRUE(statistics) << statistics.error().to_string();
  EXPECT_EQ(statistics->pending_units, 2);
  EXPECT_FALSE(std::filesystem::exists(tree_.path("stats.db")));
}

TEST(SemanticOpenTest, KeepsAMatchingStoredFingerprintAndDropsTheProviderOnFailure) {
  testing::TempTree tree;
  // Declared before the provider that receives its address, so it outlives it.
  bool dropped = false;
  auto provider = std::make_unique<testing::FakeProvider>(kEmbeddingDimensions);
  provider->dropped = &dropped;
  auto memory = open_semantic_search_database(":memory:", std::move(provider));
  ASSERT_FALSE(memory);
  EXPECT_EQ(memory.error().to_string(), "Hybrid search requires a persistent database path");
  EXPECT_TRUE(dropped);

  const auto db = tree.path("index.db");
  auto fresh = open_semantic_search_database(db, std::make_unique<testing::FakeProvider>(kEmbeddingDimensions));
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  EXPECT_EQ(fresh->fingerprint, expected_fingerprint());
  // A text-only generation matches, so the service runs under it.
  const std::string text_only = expected_fingerprint() + ":text-only";
  auto& connection = fresh->store.connection;
  ASSERT_TRUE(connection.execute(fmt::format(
      "INSERT INTO semantic_generations(id,fingerprint,dimensions) VALUES (5,'{}',768)", text_only)));
  ASSERT_TRUE(connection.execute("UPDATE semantic_meta SET active_generation=5"));
  auto reopened = open_semantic_search_database(db, std::make_unique<testing::FakeProvider>(kEmbeddingDimensions));
  ASSERT_TRUE(reopened);
  // The stored fingerprint wins over the computed one, which has no ":text-only" suffix.
  EXPECT_EQ(reopened->fingerprint, text_only);
  EXPECT_EQ(reopened->store.lock_path, std::filesystem::canonical(db).string() + ".semantic.lock");
}

}  // namespace
}  // namespace trovex
