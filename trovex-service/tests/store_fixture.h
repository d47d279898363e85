// A lexical index with its semantic store on a temporary file, and helpers
// that write rows directly.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trovex-core/database/index_handle.h"
#include "trovex-core/reconcile/tests/test_tree.h"
#include "trovex-service/source_task.h"
#include "trovex-service/store.h"

namespace trovex::testing {

inline constexpr std::uint64_t kTestDimensions = 4;
inline constexpr std::string_view kTestFingerprint = "model:byte64k-overlap512-title512-v1:media:policy";

// Little-endian floats, as chunks store them.
std::string vector_blob(const std::vector<float>& values);
// A unit vector of kTestDimensions along `axis`.
std::string unit_vector(std::size_t axis = 0);

struct ChunkRow {
  std::int64_t passage_id = 1;
  std::int64_t ordinal = 0;
  std::string path = "/r/a.txt";
  std::string kind = "line";
  std::int64_t number = 1;
  std::string content_hash = {};
  std::int64_t start_byte = 0;
  std::int64_t end_byte = 0;
  std::string snippet = {};
  std::string vector = unit_vector();
  std::string source_type = "text";
  std::optional<std::int64_t> file_size = {};
  std::optional<std::int64_t> file_mtime = {};
  std::optional<std::string> task_key = {};
  std::int64_t file_change_revision = 0;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;

  std::filesystem::path db_path() const { return tree_.path("index.db"); }
  void reopen_store();

  // Rows of the lexical side, written on the lexical connection (so the
  // semantic triggers fire as in a reconciliation).
  std::int64_t add_file(std::string_view path, std::int64_t size = 10, std::int64_t mtime = 1);
  std::int64_t add_passage(std::string_view file_path, std::string_view text, std::string_view kind = "line",
                           std::int64_t number = 1);
  IndexedPassage passage_row(std::int64_t passage_id);

  // Rows of the semantic side, on the store's connection.
  std::int64_t add_generation(std::string_view fingerprint = kTestFingerprint,
                              std::uint64_t dimensions = kTestDimensions, bool incremental = true);
  void set_active(std::optional<std::int64_t> generation);
  void add_chunk(std::int64_t generation, const ChunkRow& chunk);
  // Chunks of a passage cut at `cuts` (byte offsets, first 0, last the size).
  void add_text_chunks(std::int64_t generation, const SourceTask& task, const IndexedPassage& passage,
                       const std::vector<std::int64_t>& cuts, bool labelled);
  void add_task(std::int64_t generation, const SourceTask& task, std::string_view state,
                std::optional<std::int64_t> expected_chunks, std::int64_t attempts = 1);
  void add_media_error(std::int64_t generation, std::string_view path, std::string_view message = "broken");

  void exec(std::string_view sql);
  std::int64_t query_int(std::string_view sql);
  // Every row, columns joined by "|", rows ended by "\n"; NULL as "NULL".
  std::string rows(std::string_view sql);
  std::string task_state(std::int64_t generation, const SourceTask& task);
  std::int64_t chunk_count(std::int64_t generation);

  TempTree tree_;
  std::optional<IndexHandle> index_;
  std::optional<SemanticStore> store_;
};

std::string rows_of(sql::Connection& connection, std::string_view sql);

}  // namespace trovex::testing
