/*
 * Sets up a lexical index and a semantic store as two connections to one temporary file, and
 * writes or reads rows on them with plain SQL. File and passage rows go through index_, while
 * generations, chunks, tasks and media errors go through store_, so row ids must be read from the
 * connection that did the insert. Helpers that return a value check with EXPECT, because ASSERT
 * needs a void function; after a failure they may carry on with a default. The vector helpers
 * produce the bytes that add_chunk stores.
 */
#include "trovex-service/tests/store_fixture.h"

#include <bit>

#include <fmt/format.h>

#include "base/sha256.h"
#include "base/text.h"

namespace trovex::testing {

// Shifting out the bits fixes the byte order whatever the host uses. For example, 1.0F has the
// bits 0x3F800000 and becomes the bytes 00 00 80 3F.
std::string vector_blob(const std::vector<float>& values) {
  std::string blob;
  for (const float value : values) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) blob.push_back(static_cast<char>((bits >> shift) & 0xFF));
  }
  return blob;
}

std::string unit_vector(std::size_t axis) {
  std::vector<float> values(kTestDimensions, 0.0F);
  // The axis wraps around, so axis 5 gives the same vector as axis 1.
  values[axis % kTestDimensions] = 1.0F;
  return vector_blob(values);
}

// Errors come back as text, so a comparison with expected rows fails and shows the SQL error. An
// error midway keeps the rows read so far, and a query without rows gives an empty string.
std::string rows_of(sql::Connection& connection, std::string_view sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return "error: " + statement.error().to_string();
  std::string out;
  while (true) {
    auto more = statement->step();
    if (!more) return out + "error: " + more.error().to_string();
    if (!*more) break;
    for (int i = 0; i < statement->column_count(); ++i) {
      if (i > 0) out += '|';
      out += statement->is_null(i) ? std::string("NULL") : std::string(statement->column_text(i));
    }
    out += '\n';
  }
  return out;
}

// The index has to be opened first, because the store puts its triggers on the files table that
// the index creates.
void StoreTest::SetUp() {
  auto index = open_search_database(db_path());
  ASSERT_TRUE(index) << index.error().to_string();
  index_.emplace(std::move(*index));
  reopen_store();
}

void StoreTest::reopen_store() {
  // Destroys the old store before the file is opened again, so the two never overlap. If opening
  // fails, store_ stays empty.
  store_.reset();
  auto store = open_semantic_store(db_path(), kTestDimensions);
  ASSERT_TRUE(store) << store.error().to_string();
  store_.emplace(std::move(*store));
}

std::int64_t StoreTest::add_file(std::string_view path, std::int64_t size, std::int64_t mtime) {
  // "/r/a.txt" gives "a.txt". Without a slash, rfind returns npos, which wraps to 0 when 1 is
  // added, and the whole path is used.
  const std::string_view filename = path.substr(path.rfind('/') + 1);
  auto statement = index_->connection.prepare(
      "INSERT INTO files(path,root,filename,content,size,mtime,extension) VALUES(?1,'/r',?2,'',?3,?4,?5)");
  EXPECT_TRUE(statement);
  EXPECT_TRUE(statement->bind_all(path, filename, size, mtime, file_extension(filename)));
  const auto status = statement->run();
  EXPECT_TRUE(status) << status.error().to_string();
  // SQLite restores this value when a trigger ends, so the rows that the semantic triggers insert
  // do not replace the id of the file.
  return sqlite3_last_insert_rowid(index_->connection.raw());
}

std::int64_t StoreTest::add_passage(std::string_view file_path, std::string_view text, std::string_view kind,
                                    std::int64_t number) {
  auto statement = index_->connection.prepare("INSERT INTO passages(text,file_path,kind,number) VALUES(?1,?2,?3,?4)");
  EXPECT_TRUE(statement);
  EXPECT_TRUE(statement->bind_all(text, file_path, kind, number));
  const auto status = statement->run();
  EXPECT_TRUE(status) << status.error().to_string();
  return sqlite3_last_insert_rowid(index_->connection.raw());
}

IndexedPassage StoreTest::passage_row(std::int64_t passage_id) {
  // Asks for one passage after passage_id - 1, which is the wanted one as long as that row exists.
  auto page = list_passages_after(*index_, passage_id - 1, 1);
  EXPECT_TRUE(page && page->size() == 1);
  return page && !page->empty() ? page->front() : IndexedPassage{};
}

// The new generation is not active until set_active() names it.
std::int64_t StoreTest::add_generation(std::string_view fingerprint, std::uint64_t dimensions, bool incremental) {
  auto statement = store_->connection.prepare(
      "INSERT INTO semantic_generations(fingerprint,dimensions,incremental) VALUES(?1,?2,?3)");
  EXPECT_TRUE(statement);
  EXPECT_TRUE(statement->bind_all(fingerprint, static_cast<std::int64_t>(dimensions), incremental ? 1 : 0));
  EXPECT_TRUE(statement->run());
  return sqlite3_last_insert_rowid(store_->connection.raw());
}

void StoreTest::set_active(std::optional<std::int64_t> generation) {
  // No WHERE is needed, since semantic_meta holds a single row.
  auto statement = store_->connection.prepare("UPDATE semantic_meta SET active_generation=?1");
  EXPECT_TRUE(statement);
  EXPECT_TRUE(statement->bind(1, generation));
  EXPECT_TRUE(statement->run());
}

// The generation must already exist, because the store's connection enforces foreign keys.
void StoreTest::add_chunk(std::int64_t generation, const ChunkRow& c) {
  auto statement = store_->connection.prepare(
      "INSERT INTO semantic_chunks(generation,passage_id,ordinal,path,kind,number,content_hash,start_byte,end_byte,"
      "snippet,vector,source_type,file_size,file_mtime,task_key,file_change_revision) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)");
  ASSERT_TRUE(statement);
  ASSERT_TRUE(statement->bind_all(generation, c.passage_id, c.ordinal, c.path, c.kind, c.number, c.content_hash,
                                  c.start_byte, c.end_byte, c.snippet));
  // The vector is bound on its own so that it is stored as a blob and not as text. This splits the
  // binding, so the numbers from here on must be kept in step with ?11 to ?16 in the statement.
  ASSERT_TRUE(statement->bind_blob(11, c.vector));
  ASSERT_TRUE(statement->bind(12, c.source_type));
  ASSERT_TRUE(statement->bind(13, c.file_size));
  ASSERT_TRUE(statement->bind(14, c.file_mtime));
  ASSERT_TRUE(statement->bind(15, c.task_key));
  ASSERT_TRUE(statement->bind(16, c.file_change_revision));
  const auto status = statement->run();
  ASSERT_TRUE(status) << status.error().to_string();
}

void StoreTest::add_text_chunks(std::int64_t generation, const SourceTask& task, const IndexedPassage& passage,
                                const std::vector<std::int64_t>& cuts, bool labelled) {
  // Each pair of neighbouring cuts makes one chunk: {0, 3, 8} gives bytes 0 to 3 and 3 to 8, on
  // axes 0 and 1. Writing the test as i + 1 < size avoids the unsigned wrap of size() - 1, so an
  // empty list adds nothing.
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    ChunkRow chunk;
    chunk.passage_id = passage.passage_id;
    chunk.ordinal = static_cast<std::int64_t>(i);
    chunk.path = passage.path;
    chunk.kind = passage.kind;
    chunk.number = passage.number;
    // Hashes the whole passage and not the snippet, so the chunks of one passage share the value.
    chunk.content_hash = sha256_hex(passage.text);
    chunk.start_byte = cuts[i];
    chunk.end_byte = cuts[i + 1];
    chunk.snippet = passage.text.substr(static_cast<std::size_t>(cuts[i]), static_cast<std::size_t>(cuts[i + 1] - cuts[i]));
    chunk.vector = unit_vector(i);
    // Unlabelled chunks keep an empty task_key, so nothing in the row ties them to the task.
    if (labelled) chunk.task_key = task.task_key;
    add_chunk(generation, chunk);
  }
}

void StoreTest::add_task(std::int64_t generation, const SourceTask& task, std::string_view state,
                         std::optional<std::int64_t> expected_chunks, std::int64_t attempts) {
  auto statement = store_->connection.prepare(
      "INSERT INTO semantic_tasks(generation,task_key,path,source_type,source_hash,title_hash,policy,passage_id,"
      "state,attempts,expected_chunks) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)");
  ASSERT_TRUE(statement);
  // The values follow the column order, where attempts comes before expected_chunks, the reverse
  // of the parameters.
  ASSERT_TRUE(statement->bind_all(generation, task.task_key, task.path, task.source_type, task.source_hash,
                                  task.title_hash, task.policy, task.passage_id, state, attempts, expected_chunks));
  const auto status = statement->run();
  ASSERT_TRUE(status) << status.error().to_string();
}

void StoreTest::add_media_error(std::int64_t generation, std::string_view path, std::string_view message) {
  auto statement =
      store_->connection.prepare("INSERT INTO semantic_media_errors(generation,path,message) VALUES(?1,?2,?3)");
  ASSERT_TRUE(statement);
  ASSERT_TRUE(statement->bind_all(generation, path, message));
  ASSERT_TRUE(statement->run());
}

void StoreTest::exec(std::string_view sql) {
  const auto status = store_->connection.execute(sql);
  // A failure here only returns from this helper; the calling test carries on.
  ASSERT_TRUE(status) << sql << ": " << status.error().to_string();
}

std::int64_t StoreTest::query_int(std::string_view sql) {
  auto statement = store_->connection.prepare(sql);
  EXPECT_TRUE(statement) << sql;
  // A value no row count can equal, so a comparison in the caller fails too.
  if (!statement) return -999;
  auto row = statement->step();
  EXPECT_TRUE(row && *row) << sql;
  return statement->column_int64(0);
}

std::string StoreTest::rows(std::string_view sql) { return rows_of(store_->connection, sql); }

std::string StoreTest::task_state(std::int64_t generation, const SourceTask& task) {
  // A task added as "done" with one expected chunk reads "done|1|1|NULL\n", and a missing task
  // gives an empty string. The key is pasted into the SQL, so it must not contain a single quote.
  return rows(fmt::format(
      "SELECT state,attempts,coalesce(expected_chunks,'NULL'),coalesce(message,'NULL') FROM semantic_tasks "
      "WHERE generation={} AND task_key='{}'",
      generation, task.task_key));
}

std::int64_t StoreTest::chunk_count(std::int64_t generation) {
  return query_int(fmt::format("SELECT count(*) FROM semantic_chunks WHERE generation={}", generation));
}

}  // namespace trovex::testing
