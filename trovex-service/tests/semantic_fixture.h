// A store with an active generation whose chunks and graph a test writes
// directly, for the semantic retrieval and hybrid search tests.
#pragma once

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/sha256.h"
#include "trovex-service/ann_graph.h"
#include "trovex-service/tests/store_fixture.h"

namespace trovex::testing {

inline const std::vector<float> kQuery = {1, 0, 0, 0};

// A vector at `similarity` to kQuery.
inline std::vector<float> at_similarity(double similarity) {
  return {static_cast<float>(similarity), static_cast<float>(std::sqrt(1 - similarity * similarity)), 0, 0};
}

class SemanticFixture : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    generation_ = add_generation();
    set_active(generation_);
  }

  // A text chunk of a new passage of `relative` (its file added on first
  // use) with the given vector.
  void add_text_chunk(std::string_view relative, std::vector<float> vector, std::string_view text = "words") {
    const std::string path = tree_.path(relative).string();
    if (query_int(fmt::format("SELECT count(*) FROM files WHERE path='{}'", path)) == 0) add_file(path);
    const std::int64_t passage = add_passage(path, text, "line", ++numbers_);
    // The content lane searches the file's text.
    auto content = index_->connection.prepare("UPDATE files SET content=content||' '||?1 WHERE path=?2");
    ASSERT_TRUE(content);
    ASSERT_TRUE(content->bind_all(text, path));
    ASSERT_TRUE(content->run());
    ChunkRow chunk;
    chunk.passage_id = passage;
    chunk.path = path;
    chunk.number = numbers_;
    chunk.content_hash = sha256_hex(text);
    chunk.snippet = std::string(text);
    chunk.vector = vector_blob(vector);
    add_chunk(generation_, chunk);
  }

  // A media chunk of a file written on disk, recorded with its size and time.
  void add_media_chunk(std::string_view relative, std::vector<float> vector, std::string_view source_type = "image") {
    const auto file = tree_.write(relative, "pixels");
    set_mtime(file, 1'700'000'000, 5);
    const std::int64_t mtime = 1'700'000'000LL * 1'000'000'000 + 5;
    const std::string path = file.string();
    if (query_int(fmt::format("SELECT count(*) FROM files WHERE path='{}'", path)) == 0) add_file(path, 6, mtime);
    ChunkRow chunk;
    chunk.passage_id = -(++numbers_);
    chunk.path = path;
    chunk.kind = "time";
    chunk.number = numbers_;
    chunk.content_hash = "media";
    chunk.source_type = std::string(source_type);
    chunk.file_size = 6;
    chunk.file_mtime = mtime;
    chunk.vector = vector_blob(vector);
    add_chunk(generation_, chunk);
  }

  void build_graph() {
    auto built = build_ann_index(*store_, generation_);
    ASSERT_TRUE(built) << built.error().to_string();
    auto serialized = serialize_ann_index(*built);
    ASSERT_TRUE(serialized);
    auto statement =
        store_->connection.prepare("UPDATE semantic_generations SET ann_blob=?1,ann_sha256=?2 WHERE id=?3");
    ASSERT_TRUE(statement);
    ASSERT_TRUE(statement->bind_blob(1, serialized->blob));
    ASSERT_TRUE(statement->bind(2, serialized->sha256));
    ASSERT_TRUE(statement->bind(3, generation_));
    ASSERT_TRUE(statement->run());
  }

  std::string relative(const std::string& path) const { return path.substr(tree_.root().string().size() + 1); }

  std::int64_t generation_ = 0;
  std::int64_t numbers_ = 0;
};

}  // namespace trovex::testing
