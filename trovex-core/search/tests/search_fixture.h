// A small in-memory index written row by row for the search tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "trovex-core/database/index_handle.h"

namespace trovex::testing {

struct FileRow {
  std::string path;
  std::string content;
  std::int64_t size = 100;
  std::int64_t mtime_ns = 1'000'000'000'000'000'000;
  std::optional<std::string> extraction_error;
};

class SearchIndex : public ::testing::Test {
 protected:
  void SetUp() override;

  // Inserts a `files` row (file name and extension from the path) and returns
  // its id.
  std::int64_t add_file(const FileRow& row);
  std::int64_t add_file(std::string path, std::string content = {});
  void add_passage(std::string_view file_path, std::string_view text, std::string_view kind,
                   std::int64_t number);
  void add_media(std::int64_t file_id, std::string_view path, std::string_view tags,
                 std::int64_t duration_ms);
  void exec(std::string_view sql);

  std::optional<IndexHandle> index;
};

}  // namespace trovex::testing
