/*
 * Exercises the queries on a filled index, plus the guarded write of media metadata. The database
 * lives in memory and the files on disk, so a test can alter a file behind the index and see
 * whether a lookup notices. A time has to be set before reconcile() for the row to carry it; later
 * changes stay unknown to the index until the next run. Lookups report a bad request as an error
 * and nothing to give as an empty optional, and the tests keep the two apart.
 */
#include "trovex-core/reconcile/lookups.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "trovex-core/reconcile/reconcile.h"
#include "trovex-core/reconcile/tests/test_tree.h"

namespace trovex {
namespace {

using testing::TempTree;

class LookupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TROVEX_EXTRACT_WORKER", "/nonexistent/trovex-extract-worker", 1);
    auto handle = open_search_database(":memory:");
    ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
    index_.emplace(std::move(*handle));
  }

  // Walks the whole tree as the single scope. A failed ASSERT leaves only this helper, so the
  // calling test still runs on.
  void reconcile() {
    auto summary = reconcile_index(*index_, tree_.root(), {tree_.root()}, default_exclusion_rules());
    ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
  }

  std::string text_of(std::string_view relative) { return path_to_text(tree_.path(relative)); }

  Result<std::optional<DocumentExcerpt>> excerpt(std::string_view relative, std::uint32_t number = 1,
                                                 std::uint64_t limit = 4096) {
    return read_document_excerpt(*index_, text_of(relative), SourceLocation{"line", number}, limit);
  }

  TempTree tree_;
  // Optional because opening can fail and so happens in SetUp. Declared after tree_, it is
  // destroyed before the folder is.
  std::optional<IndexHandle> index_;
};

// The kind is matched with its case, so "Page" is refused, and the limit is accepted from 1 to
// 8192 inclusive.
TEST_F(LookupsTest, ExcerptValidationComesFirst) {
  const struct {
    const char* kind;
    std::uint64_t limit;
    bool valid;
  } cases[] = {
      {"line", 1, true},  {"page", 8192, true}, {"paragraph", 10, true}, {"Page", 10, false},
      {"line", 0, false}, {"line", 8193, false}, {"", 10, false},
  };
  for (const auto& c : cases) {
    // Not indexed: a valid request is absent, an invalid one an error.
    auto result = read_document_excerpt(*index_, "/nowhere.txt", SourceLocation{c.kind, 1}, c.limit);
    EXPECT_EQ(result.has_value(), c.valid) << c.kind << " " << c.limit;
    if (c.valid) {
      EXPECT_FALSE(result->has_value());
    } else {
      EXPECT_EQ(result.error().message(), "Invalid document source or excerpt limit");
    }
  }
}

TEST_F(LookupsTest, ExcerptProvesTheFileIsUnchanged) {
  const std::string body = "é" + std::string(10, 'x') + "\n" + testing::lines(70);
  const auto file = tree_.write("notes.txt", body);
  testing::set_mtime(file, 1'700'000'000, 5);
  reconcile();

  auto first = excerpt("notes.txt", 1, 3);
  ASSERT_TRUE(first.has_value() && first->has_value()) << (first ? "absent" : first.error().to_string());
  EXPECT_EQ((*first)->text, "éxx");  // characters, not bytes
  EXPECT_EQ((*first)->kind, "line");
  EXPECT_EQ((*first)->filename, "notes.txt");
  auto second = excerpt("notes.txt", 65);
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ((*second)->number, 65u);
  EXPECT_FALSE(excerpt("notes.txt", 2)->has_value());  // no passage starts there

  // Same bytes touched: absent.
  testing::set_mtime(file, 1'700'000'000, 6);
  EXPECT_FALSE(excerpt("notes.txt")->has_value());
  testing::set_mtime(file, 1'700'000'000, 5);
  EXPECT_TRUE(excerpt("notes.txt")->has_value());
  // Bytes changed with size and time restored: the digest differs.
  std::string altered = body;
  altered.back() = '!';
  tree_.write("notes.txt", altered);
  testing::set_mtime(file, 1'700'000'000, 5);
  EXPECT_FALSE(excerpt("notes.txt")->has_value());
  // Replaced by a directory, then gone.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_FALSE(excerpt("notes.txt")->has_value());
  std::filesystem::remove(file);
  EXPECT_FALSE(excerpt("notes.txt")->has_value());
}

TEST_F(LookupsTest, ExcerptNeedsAStoredDigestAndAValidTime) {
  const auto file = tree_.write("image.png", "png");
  tree_.write("a.txt", "a\n");
  reconcile();
  // Indexed without a content digest: it cannot prove it is unchanged.
  EXPECT_FALSE(excerpt("image.png")->has_value());
  testing::set_mtime(tree_.path("a.txt"), -5);
  // Unlike an ordinary changed time, which reads as absent, a time before 1970 is an error.
  auto before_epoch = excerpt("a.txt");
  ASSERT_FALSE(before_epoch.has_value());
  EXPECT_EQ(before_epoch.error().message(), "second time provided was later than self");
  (void)file;
}

TEST_F(LookupsTest, ExcerptOnlyForTheCanonicalStoredPath) {
  // The level "sub" is needed: a scope that is itself a link is refused, whereas alias/sub ends in
  // a real folder and only passes through the link.
  tree_.write("real/sub/a.txt", "alpha\n");
  std::filesystem::create_directory_symlink(tree_.path("real"), tree_.path("alias"));
  // Indexed under a root reached through a link: the stored path is not the
  // file's canonical form, so the excerpt query finds no row.
  auto summary = reconcile_index(*index_, tree_.path("alias/sub"), {tree_.path("alias/sub")}, default_exclusion_rules());
  ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
  EXPECT_TRUE(is_path_indexed(*index_, text_of("alias/sub/a.txt")).value());
  EXPECT_FALSE(excerpt("alias/sub/a.txt")->has_value());
  EXPECT_FALSE(excerpt("real/sub/a.txt")->has_value());  // not indexed under that path
  // Once the canonical path has its row, the passage is read from that row
  // whichever indexed path names the file.
  reconcile();
  EXPECT_TRUE(excerpt("real/sub/a.txt")->has_value());
  EXPECT_TRUE(excerpt("alias/sub/a.txt")->has_value());
}

TEST_F(LookupsTest, IdentityDigestPassagesAndCounts) {
  const auto file = tree_.write("a.txt", testing::lines(300));
  testing::set_mtime(file, 1'700'000'000, 42);
  tree_.write("empty.txt", "");
  reconcile();
  const std::string a = text_of("a.txt");

  EXPECT_TRUE(is_path_indexed(*index_, a).value());
  EXPECT_FALSE(is_path_indexed(*index_, a + "x").value());
  auto identity = lookup_file_identity(*index_, a);
  ASSERT_TRUE(identity.has_value() && identity->has_value());
  // The time is in nanoseconds: 1,700,000,000 s * 10^9 + 42.
  EXPECT_EQ(**identity, (FileIdentity{testing::lines(300).size(), 1'700'000'000'000'000'042}));
  EXPECT_EQ(lookup_extracted_sha256(*index_, a).value()->size(), 64u);
  EXPECT_FALSE(lookup_extracted_sha256(*index_, "/missing").value().has_value());
  EXPECT_EQ(count_indexed_files(*index_).value(), (IndexedFileCounts{2, 1}));

  auto page = list_passages_after(*index_, 0, 1000);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->size(), 5u);  // 300 lines in 64-line blocks
  EXPECT_EQ((*page)[1].number, 65u);
  // The id is an exclusive lower bound: passing the third passage's id returns the fourth, and
  // passing the last one's returns an empty page.
  auto rest = list_passages_after(*index_, (*page)[2].passage_id, 1);
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0].passage_id, (*page)[3].passage_id);
  EXPECT_TRUE(list_passages_after(*index_, page->back().passage_id, 10)->empty());

  // A row marked for re-reading has no identity.
  ASSERT_TRUE(index_->connection.execute("UPDATE files SET mtime=-1").has_value());
  EXPECT_FALSE(lookup_file_identity(*index_, a).value().has_value());
}

// The file makes 300 passages and 1000 are asked for. A page shorter than the requested limit
// therefore does not prove the end; a caller has to go on from the last id.
TEST_F(LookupsTest, PassagePagesAreCappedAt256) {
  tree_.write("long.txt", testing::lines(64 * 300));
  reconcile();
  EXPECT_EQ(list_passages_after(*index_, 0, 1000)->size(), 256u);
}

// Size, time and revision together name the indexed state that the metadata belongs to. A mismatch
// is refused, so metadata taken from an older file is not stored for a newer one.
TEST_F(LookupsTest, MediaMetadataWrites) {
  const auto file = tree_.write("clip.mp4", "video");
  testing::set_mtime(file, 1'700'000'000);
  reconcile();
  const std::string clip = text_of("clip.mp4");
  const std::int64_t mtime = 1'700'000'000'000'000'000;
  const std::uint64_t size = 5;
  const std::int64_t revision = read_change_revision(*index_, clip, size, mtime).value();
  EXPECT_EQ(revision, 0);

  EXPECT_EQ(read_change_revision(*index_, clip, size + 1, mtime).error().message(),
            "Media metadata file changed since indexing");
  // 2^63 is one more than a signed 64-bit integer holds, which is the widest integer SQLite
  // stores.
  EXPECT_EQ(read_change_revision(*index_, clip, std::uint64_t{1} << 63, mtime).error().message(),
            "number too large to fit in target type");

  EXPECT_EQ(write_media_metadata(*index_, clip, std::string(32'769, 't'), 10, size, mtime, revision).error().message(),
            "Media tags exceed 32 KiB bound");
  // A refusal must not leave a transaction open, or the next write on this connection could not
  // begin its own.
  EXPECT_FALSE(index_->connection.in_transaction());
  ASSERT_TRUE(write_media_metadata(*index_, clip, std::string(32'768, 't'), 10, size, mtime, revision).has_value());
  // The same revision is accepted again, so a metadata write does not advance it. This second
  // write replaces the first, hence the single row below.
  ASSERT_TRUE(write_media_metadata(*index_, clip, "title holiday", 20, size, mtime, revision).has_value());
  auto row = index_->connection.prepare("SELECT count(*), max(tags), max(duration_ms) FROM media_metadata");
  ASSERT_TRUE(row->step().value());
  EXPECT_EQ(row->column_int64(0), 1);
  EXPECT_EQ(row->column_text(1), "title holiday");
  EXPECT_EQ(row->column_int64(2), 20);

  // The revision moved on: nothing written, transaction closed.
  EXPECT_EQ(write_media_metadata(*index_, clip, "other", 30, size, mtime, revision + 1).error().message(),
            "Media metadata file changed since indexing");
  EXPECT_FALSE(index_->connection.in_transaction());
  EXPECT_EQ(write_media_metadata(*index_, clip, "other", 30, std::uint64_t{1} << 63, mtime, revision)
                .error()
                .message(),
            "number too large to fit in target type");
  EXPECT_FALSE(index_->connection.in_transaction());
}

}  // namespace
}  // namespace trovex
