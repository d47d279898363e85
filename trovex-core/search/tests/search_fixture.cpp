/*
 * Fills a fresh in-memory search database, one row at a time, through plain INSERT statements.
 * SetUp opens the index, and the helpers go through its one connection, so none may run before it.
 * Passages name their file by path and media rows by the id that add_file returns, so the file row
 * comes first.
 */
#include "trovex-core/search/tests/search_fixture.h"

#include "base/text.h"

namespace trovex::testing {

void SearchIndex::SetUp() {
  auto opened = open_search_database(":memory:");
  ASSERT_TRUE(opened) << opened.error().to_string();
  index.emplace(std::move(*opened));
}

std::int64_t SearchIndex::add_file(const FileRow& row) {
  const auto slash = row.path.rfind('/');
  // A path without a slash is its own file name; "/data/beta.txt" gives "beta.txt", from which the
  // extension is taken below.
  const std::string filename = slash == std::string::npos ? row.path : row.path.substr(slash + 1);
  auto statement = index->connection.prepare(
      "INSERT INTO files(path,root,filename,content,size,mtime,extension,extraction_error) "
      "VALUES(?1,'/',?2,?3,?4,?5,?6,?7)");
  EXPECT_TRUE(statement);
  EXPECT_TRUE(statement->bind_all(row.path, filename, row.content, row.size, row.mtime_ns,
                                  file_extension(filename), row.extraction_error));
  EXPECT_TRUE(statement->run());
  // The connection remembers just its latest insert, so the id is read before another row goes in.
  return sqlite3_last_insert_rowid(index->connection.raw());
}

std::int64_t SearchIndex::add_file(std::string path, std::string content) {
  FileRow row;
  row.path = std::move(path);
  // The other columns keep FileRow's defaults, such as a size of 100.
  row.content = std::move(content);
  return add_file(row);
}

void SearchIndex::add_passage(std::string_view file_path, std::string_view text,
                              std::string_view kind, std::int64_t number) {
  auto statement = index->connection.prepare("INSERT INTO passages(text,file_path,kind,number) VALUES(?1,?2,?3,?4)");
  EXPECT_TRUE(statement);
  EXPECT_TRUE(statement->bind_all(text, file_path, kind, number));
  EXPECT_TRUE(statement->run());
}

void SearchIndex::add_media(std::int64_t file_id, std::string_view path, std::string_view tags,
                            std::int64_t duration_ms) {
  auto statement = index->connection.prepare(
      "INSERT INTO media_metadata(path,file_id,tags,duration_ms) VALUES(?1,?2,?3,?4)");
  EXPECT_TRUE(statement);
  EXPECT_TRUE(statement->bind_all(path, file_id, tags, duration_ms));
  EXPECT_TRUE(statement->run());
}

void SearchIndex::exec(std::string_view sql) {
  const auto status = index->connection.execute(sql);
  ASSERT_TRUE(status) << status.error().to_string();
}

}  // namespace trovex::testing
