/*
 * Tests which chunks of a generation a search may return and how that set is kept between
 * searches. Filters and an optional lane become a key, a scan picks the chunks that fit the key
 * and still agree with the current files and passages, and the result is cached in the store. A
 * later search reuses the cache, refreshes the changed paths or scans everything again. Set sizes
 * can be equal on all three routes, so the tests tell them apart by trace counters.
 */
#include "trovex-service/eligibility.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/numeric.h"
#include "base/sha256.h"
#include "trovex-service/tests/store_fixture.h"

namespace trovex::testing {
namespace {

class Eligibility : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The folders must exist on disk because building a key refuses a missing one. "data2" begins
    // with "data", which exposes a folder filter that compares bare prefixes.
    std::filesystem::create_directories(tree_.path("data"));
    std::filesystem::create_directories(tree_.path("data2"));
    generation_ = add_generation();
    set_active(generation_);
  }

  std::string at(std::string_view relative) const { return tree_.path(relative).string(); }

  // A text file with one passage and one chunk of it.
  std::int64_t add_text(std::string_view relative, std::string_view text, std::int64_t size = 10,
                        std::int64_t mtime = 1) {
    const std::string path = at(relative);
    add_file(path, size, mtime);
    const std::int64_t passage = add_passage(path, text);
    ChunkRow chunk;
    chunk.passage_id = passage;
    chunk.path = path;
    // The hash must be that of the passage text; a chunk whose hash no longer fits its passage is
    // not eligible.
    chunk.content_hash = sha256_hex(text);
    add_chunk(generation_, chunk);
    return passage;
  }

  void add_media(std::string_view relative, std::string_view source_type, std::int64_t size, std::int64_t mtime,
                 std::int64_t duration_ms) {
    const std::string path = at(relative);
    const std::int64_t file_id = add_file(path, size, mtime);
    ChunkRow chunk;
    chunk.passage_id = -file_id;
    chunk.path = path;
    chunk.kind = "time";
    chunk.source_type = std::string(source_type);
    // The chunk repeats the size and time of its file row, so that it counts as made from the
    // file's present state.
    chunk.file_size = size;
    chunk.file_mtime = mtime;
    chunk.content_hash = "media";
    add_chunk(generation_, chunk);
    // Duration is kept outside the files and chunks tables, so the duration filters depend on this
    // row.
    exec(fmt::format("INSERT INTO media_metadata(path,file_id,tags,duration_ms) VALUES('{}',{},'',{})", path,
                     file_id, duration_ms));
  }

  // The paths of the eligible chunks, sorted.
  std::set<std::string> eligible_paths(const EligibilityCache& cache) {
    std::set<std::string> paths;
    // The index can keep a path whose id list is empty, and such a path has no eligible chunk. The
    // substr drops the root and the slash after it, leaving a relative path.
    for (const auto& [path, ids] : cache.path_index)
      if (!ids.empty()) paths.insert(path.substr(tree_.root().string().size() + 1));
    return paths;
  }

  // Scans directly, without reading or filling the store's cache, so calls in one test do not
  // affect each other.
  std::set<std::string> scan(const SearchFilters& filters, std::optional<std::string> lane = std::nullopt) {
    auto key = build_eligibility_key(filters, lane);
    EXPECT_TRUE(key) << key.error().to_string();
    auto cache = scan_eligible_chunks(store_->connection, generation_, 0, *key, std::nullopt);
    EXPECT_TRUE(cache) << cache.error().to_string();
    // Set and path index must describe the same chunks: the ids summed over all paths equal the
    // size of the set. Every filter test checks this in passing.
    EXPECT_EQ(cache->eligible->size(), [&] {
      std::size_t n = 0;
      for (const auto& [path, ids] : cache->path_index) n += ids.size();
      return n;
    }());
    return eligible_paths(*cache);
  }

  struct Resolved {
    SharedEligibleSet set;
    SearchMetrics metrics;
  };
  // Opens the root span itself and passes it down, so the spans made during the call come after it
  // in the trace. The set is null if resolving failed, and the EXPECT has then already reported
  // why.
  Resolved resolve(const EligibilityKey& key) {
    TraceRecorder recorder = new_trace_recorder(true);
    const auto span = open_trace_span(recorder, "semantic.eligibility", std::nullopt);
    auto set = resolve_eligible_chunks(*store_, generation_, key, recorder, span);
    EXPECT_TRUE(set) << set.error().to_string();
    close_trace_span(recorder, span);
    return {set ? *set : nullptr, finish_trace_recorder(std::move(recorder), 0)};
  }

  // The first span is the one opened by resolve. It needs a recorder with tracing turned on, or
  // there would be no trace to read.
  static const TraceSpan& root(const SearchMetrics& metrics) { return metrics.trace->front(); }
  // Refreshing a single path records a span of the same name, so the counter is what singles out
  // scans of the whole corpus.
  static std::size_t full_scans(const SearchMetrics& metrics) {
    return std::ranges::count_if(*metrics.trace, [](const TraceSpan& s) {
      return s.name == "semantic.eligibility_filtered_scan_and_hash" && s.counters.at("single_dirty_file") == 0;
    });
  }

  std::int64_t generation_ = 0;
};

TEST_F(Eligibility, EachFilterSelectsItsChunks) {
  add_text("data/a.txt", "alpha", 100, 2'000'000'000);
  add_text("data/B.Md", "beta", 5000, 9'000'000'000);
  add_text("data/main.rs", "fn main", 50, 2'000'000'000);
  add_text("data2/c.txt", "gamma", 100, 2'000'000'000);
  add_media("data/song.mp3", "audio", 700, 3'000'000'000, 60'000);
  add_media("data/clip.mp4", "video", 900, 3'000'000'000, 5'000);

  const auto with = [](auto edit) {
    SearchFilters filters;
    edit(filters);
    return filters;
  };
  using Paths = std::set<std::string>;
  const Paths all = {"data/a.txt", "data/B.Md", "data/main.rs", "data2/c.txt", "data/song.mp3", "data/clip.mp4"};
  EXPECT_EQ(scan({}), all);
  // All bounds are inclusive: a minimum of 700 keeps the 700-byte song, and a maximum of 100 keeps
  // the 100-byte files. For times, 3,000 ms equals the 3,000,000,000 ns stored for the media
  // files. Files without a duration match neither duration bound, which is why a maximum of 10,000
  // ms returns the clip but no text file. The extension is compared without its dot and without
  // regard to case.
  const std::pair<SearchFilters, Paths> cases[] = {
      // The sibling folder whose name extends the filter does not match.
      {with([&](auto& f) { f.folder = tree_.path("data"); }),
       {"data/a.txt", "data/B.Md", "data/main.rs", "data/song.mp3", "data/clip.mp4"}},
      {with([&](auto& f) { f.folder = tree_.path("data2/"); }), {"data2/c.txt"}},
      {with([](auto& f) { f.extension = ".MD"; }), {"data/B.Md"}},
      {with([](auto& f) { f.min_size = 700; }), {"data/B.Md", "data/song.mp3", "data/clip.mp4"}},
      {with([](auto& f) { f.max_size = 100; }), {"data/a.txt", "data/main.rs", "data2/c.txt"}},
      // Stored times are nanoseconds, the bounds milliseconds.
      {with([](auto& f) { f.modified_after_ms = 3'000; }), {"data/B.Md", "data/song.mp3", "data/clip.mp4"}},
      {with([](auto& f) { f.modified_before_ms = 2'000; }), {"data/a.txt", "data/main.rs", "data2/c.txt"}},
      {with([](auto& f) { f.min_duration_ms = 10'000; }), {"data/song.mp3"}},
      {with([](auto& f) { f.max_duration_ms = 10'000; }), {"data/clip.mp4"}},
      {with([](auto& f) { f.code_only = true; }), {"data/main.rs"}},
  };
  for (const auto& [filters, expected] : cases) EXPECT_EQ(scan(filters), expected);
  // The lane limits results by the chunk's source type, separately from the filters.
  EXPECT_EQ(scan({}, "audio"), (Paths{"data/song.mp3"}));
}

TEST_F(Eligibility, KeysNormalizeFolderAndExtension) {
  SearchFilters plain, slashed;
  plain.folder = tree_.path("data");
  // Joining an empty component adds a trailing slash, so the two folders differ in spelling but
  // not in meaning.
  slashed.folder = tree_.path("data") / "";
  plain.extension = ".PDF";
  slashed.extension = "pdf";
  const auto a = build_eligibility_key(plain, std::nullopt), b = build_eligibility_key(slashed, std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(eligibility_keys_equal(*a, *b));
  // The folder is stored with one closing slash. As a prefix, "data/" cannot match a path under
  // "data2/".
  EXPECT_EQ(*a->folder, at("data") + "/");
  EXPECT_FALSE(eligibility_keys_equal(*a, *build_eligibility_key(plain, "audio")));
  SearchFilters code = plain;
  code.code_only = true;
  EXPECT_FALSE(eligibility_keys_equal(*a, *build_eligibility_key(code, std::nullopt)));

  SearchFilters huge;
  // 2^63 is one more than the largest signed 64-bit integer, the widest integer an SQLite column
  // holds, so the key is refused instead of turning negative.
  huge.min_size = std::uint64_t{1} << 63;
  const auto refused = build_eligibility_key(huge, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), std::string(kNumberTooLarge));
  SearchFilters missing;
  missing.folder = tree_.path("no-such-folder");
  EXPECT_FALSE(build_eligibility_key(missing, std::nullopt));
}

TEST_F(Eligibility, ChunksUntrueToTheCorpusAreNotEligible) {
  const std::int64_t changed = add_text("data/changed.txt", "first text");
  const std::int64_t removed = add_text("data/removed.txt", "gone soon");
  add_text("data/kept.txt", "kept");
  add_media("data/photo.png", "image", 10, 1, 0);
  // Unchanged media, kept as the counterpart to the photo that is altered below.
  add_media("data/song.mp3", "audio", 10, 1, 0);
  ChunkRow orphan;  // its path is in no `files` row
  orphan.passage_id = 999;
  orphan.path = at("data/orphan.txt");
  orphan.source_type = "image";
  add_chunk(generation_, orphan);

  // The new text no longer hashes to the chunk's content hash, and the next statement removes a
  // passage altogether. Either way the chunk stays in its table but stops being eligible.
  exec(fmt::format("UPDATE passages SET text='other text' WHERE rowid={}", changed));
  exec(fmt::format("DELETE FROM passages WHERE rowid={}", removed));
  // Same size and time, but the file changed in between.
  exec(fmt::format("UPDATE files SET change_revision=change_revision+1 WHERE path='{}'", at("data/photo.png")));
  EXPECT_EQ(scan({}), (std::set<std::string>{"data/kept.txt", "data/song.mp3"}));
}

TEST_F(Eligibility, RepeatedSearchReusesTheCache) {
  add_text("data/a.txt", "alpha");
  const EligibilityKey key = *build_eligibility_key({}, std::nullopt);
  const Resolved first = resolve(key);
  EXPECT_EQ(root(first.metrics).counters.at("cache_hit"), 0);
  EXPECT_EQ(full_scans(first.metrics), 1);

  const Resolved second = resolve(key);
  EXPECT_EQ(root(second.metrics).counters.at("cache_hit"), 1);
  EXPECT_EQ(root(second.metrics).counters.at("eligible_chunks"), 1);
  EXPECT_EQ(second.metrics.trace->size(), 1) << "a hit scans nothing";
  // Compares the shared pointers, not the contents: a hit hands out the same set object.
  EXPECT_EQ(second.set, first.set);

  // Another lane is another key: a full scan, which replaces the cache.
  const Resolved audio = resolve(*build_eligibility_key({}, "audio"));
  EXPECT_EQ(full_scans(audio.metrics), 1);
  // A lane without chunks gives an empty set, not a null one.
  EXPECT_TRUE(audio.set->empty());
  EXPECT_EQ(store_->eligibility_cache->key.source_type, "audio");
}

TEST_F(Eligibility, ChangedPathsRefreshPathByPathUpToTheirLimit) {
  add_text("data/a.txt", "alpha");
  const EligibilityKey key = *build_eligibility_key({}, std::nullopt);
  const SharedEligibleSet held = resolve(key).set;  // a search still holding the set

  // One path changed (its passage re-extracted), one added: refreshed alone.
  exec(fmt::format("UPDATE passages SET text='other' WHERE file_path='{}'", at("data/a.txt")));
  // Touching the file row marks the path as changed. Together with the new file this makes the two
  // dirty paths counted below.
  exec(fmt::format("UPDATE files SET size=11 WHERE path='{}'", at("data/a.txt")));
  add_text("data/b.txt", "beta");
  const Resolved refreshed = resolve(key);
  EXPECT_EQ(root(refreshed.metrics).counters.at("cache_hit"), 0);
  EXPECT_EQ(root(refreshed.metrics).counters.at("dirty_paths"), 2);
  EXPECT_EQ(full_scans(refreshed.metrics), 0);
  EXPECT_EQ(refreshed.set->size(), 1);
  EXPECT_EQ(held->size(), 1) << "the held set is never changed in place";
  // One chunk left and another came in, so both sets have size 1 and only their contents show the
  // refresh.
  EXPECT_NE(*held, *refreshed.set);
  EXPECT_EQ(eligible_paths(*store_->eligibility_cache), (std::set<std::string>{"data/b.txt"}));

  // Adds files without chunks, which makes paths dirty without changing the eligible set. One
  // transaction spares a commit for every file.
  const auto touch = [&](int count, int from) {
    ASSERT_TRUE(index_->connection.execute("BEGIN"));
    for (int i = from; i < from + count; ++i) add_file(at(fmt::format("data/f{}.txt", i)));
    ASSERT_TRUE(index_->connection.execute("COMMIT"));
  };
  // Exactly 1,000 dirty paths are still refreshed one by one. The next round uses 1,001 fresh
  // names, starting where this one stopped, and falls back to a single full scan.
  touch(1000, 0);
  const Resolved thousand = resolve(key);
  EXPECT_EQ(root(thousand.metrics).counters.at("dirty_paths"), 1000);
  EXPECT_EQ(full_scans(thousand.metrics), 0);
  touch(1001, 1000);
  const Resolved over = resolve(key);
  EXPECT_EQ(root(over.metrics).counters.at("dirty_paths"), 1001);
  EXPECT_EQ(full_scans(over.metrics), 1);
  EXPECT_EQ(over.set->size(), 1);
}

TEST_F(Eligibility, CacheOlderThanTheDirtyFloorIsRebuilt) {
  add_text("data/a.txt", "alpha");
  const EligibilityKey key = *build_eligibility_key({}, std::nullopt);
  resolve(key);
  const std::int64_t revision = store_->eligibility_cache->revision;
  add_text("data/b.txt", "beta");
  // The floor now lies one above the revision the cache was built at. The cache may then no longer
  // be refreshed path by path, even though only one file was added.
  exec(fmt::format("UPDATE semantic_meta SET dirty_floor={}", revision + 1));
  const Resolved rebuilt = resolve(key);
  EXPECT_EQ(full_scans(rebuilt.metrics), 1);
  EXPECT_EQ(rebuilt.set->size(), 2);
}

TEST_F(Eligibility, FailureLeavesNoCache) {
  add_text("data/a.txt", "alpha");
  const EligibilityKey key = *build_eligibility_key({}, std::nullopt);
  resolve(key);
  ASSERT_TRUE(store_->eligibility_cache);
  // The new file makes the cache stale, so resolving has to read the chunk table, which the next
  // line renames away.
  add_text("data/b.txt", "beta");
  exec("ALTER TABLE semantic_chunks RENAME TO semantic_chunks_gone");
  TraceRecorder recorder = new_trace_recorder(false);
  EXPECT_FALSE(resolve_eligible_chunks(*store_, generation_, key, recorder, std::nullopt));
  // The earlier cache must go as well; otherwise a later search could be answered from a set that
  // was never brought up to date.
  EXPECT_FALSE(store_->eligibility_cache);
}

TEST_F(Eligibility, UnreadableRevisionLeavesNoCache) {
  add_text("data/a.txt", "alpha");
  const EligibilityKey key = *build_eligibility_key({}, std::nullopt);
  resolve(key);
  ASSERT_TRUE(store_->eligibility_cache);
  // No file changed this time. The revision itself cannot be read, so the cache cannot be shown to
  // be current and is dropped.
  exec("ALTER TABLE semantic_meta RENAME TO semantic_meta_gone");
  TraceRecorder recorder = new_trace_recorder(false);
  EXPECT_FALSE(resolve_eligible_chunks(*store_, generation_, key, recorder, std::nullopt));
  EXPECT_FALSE(store_->eligibility_cache) << "a failed search leaves the next one a full scan";
}

TEST_F(Eligibility, ScanStopsPastItsRowBudget) {
  // Relies on an empty files table and on calls with consecutive ranges: the rowids then equal the
  // numbers generated, and the second statement finds exactly the new files by rowid. It copies
  // size, time and change revision from the file row, so every chunk is eligible.
  const auto add_media_rows = [&](int from, int to) {
    ASSERT_TRUE(index_->connection.execute(fmt::format(
        "INSERT INTO files(path,root,filename,content,size,mtime,extension) "
        "WITH RECURSIVE n(i) AS (SELECT {} UNION ALL SELECT i+1 FROM n WHERE i<{}) "
        "SELECT '/r/m'||i,'/r','m'||i||'.png','',10,1,'png' FROM n",
        from, to)));
    exec(fmt::format(
        "INSERT INTO semantic_chunks(generation,passage_id,ordinal,path,kind,number,content_hash,start_byte,end_byte,"
        "snippet,vector,source_type,file_size,file_mtime,file_change_revision) "
        "SELECT {},-rowid,0,path,'time',1,'media',0,0,'',x'00',"
        "'image',size,mtime,change_revision FROM files WHERE rowid BETWEEN {} AND {}",
        generation_, from, to));
  };
  add_media_rows(1, 100'000);
  const EligibilityKey key;
  auto full = scan_eligible_chunks(store_->connection, generation_, 0, key, std::nullopt);
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(full->eligible->size(), 100'000u);
  // One row past the budget turns the whole scan into an error; the set is not silently cut to
  // 100,000.
  add_media_rows(100'001, 100'001);
  const auto over = scan_eligible_chunks(store_->connection, generation_, 0, key, std::nullopt);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "Corpus exceeds 100000 chunk resource budget");
}

TEST(EligibleChunkKey, OnlyIdsOfTheSet) {
  // Includes 0 to show that it is an ordinary id and not a marker for "none".
  const EligibleSet set = {0, 7};
  EXPECT_TRUE(is_eligible_chunk_key(7, set));
  EXPECT_TRUE(is_eligible_chunk_key(0, set));
  EXPECT_FALSE(is_eligible_chunk_key(8, set));
  EXPECT_FALSE(is_eligible_chunk_key(~std::uint64_t{0}, set));
  // An empty set admits no key at all; it does not mean that nothing is filtered.
  EXPECT_FALSE(is_eligible_chunk_key(0, EligibleSet{}));
}

}  // namespace
}  // namespace trovex::testing
