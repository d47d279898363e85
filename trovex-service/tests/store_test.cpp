/*
 * Tests how open_semantic_store validates, creates and migrates the semantic tables, and then how
 * an opened store behaves. OpenStoreTest prepares only the lexical index, so a test can plant an
 * older semantic schema through a raw connection before the store first sees the file.
 * SemanticStoreTest begins with both connections open and covers the file triggers, cascading
 * deletes, transactions and the rebuild lock. Changes to files are made on the index connection
 * and read on the store's, which shows that the triggers work for a writer that knows nothing of
 * the store.
 */
#include "trovex-service/store.h"

#include <unistd.h>

#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "trovex-service/tests/store_fixture.h"

namespace trovex {
namespace {

using ::testing::HasSubstr;
using testing::rows_of;
using testing::StoreTest;
using testing::TempTree;

// Used for new and migrated databases alike: both must end with the same columns in the same
// order.
constexpr std::string_view kChunkColumns =
    "generation,passage_id,ordinal,path,kind,number,content_hash,start_byte,end_byte,snippet,vector,source_type,"
    "file_size,file_mtime,task_key,file_change_revision";

std::string columns(sql::Connection& connection, std::string_view table) {
  std::string names = rows_of(connection, fmt::format("SELECT group_concat(name) FROM pragma_table_info('{}')", table));
  // Drops the newline that rows_of puts after the row. A table that does not exist gives "NULL",
  // because group_concat over no rows is NULL.
  if (!names.empty()) names.pop_back();
  return names;
}

// Reads the main database file only, so changes still in the write-ahead log do not show. A file
// that cannot be opened gives an empty string.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class OpenStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handle is local and goes away when SetUp ends, so the fixture holds no connection while
    // a test replaces the file.
    auto index = open_search_database(db_);
    ASSERT_TRUE(index) << index.error().to_string();
  }
  // Opens the file without going through the store, so nothing is created or migrated.
  sql::Connection raw() { return sql::Connection::open(db_.native()).value(); }
  static void run(sql::Connection& connection, std::string_view statement) {
    const auto status = connection.execute(statement);
    ASSERT_TRUE(status) << statement << ": " << status.error().to_string();
  }

  TempTree tree_;
  // Must stay below tree_: members are initialised in the order of declaration, and this one uses
  // the tree.
  std::filesystem::path db_ = tree_.path("index.db");
};

TEST_F(OpenStoreTest, RefusesBadDimensionsAndMemoryBeforeTouchingAFile) {
  struct Case {
    std::string path;
    std::uint64_t dimensions;
    std::string message;  // empty: opens
  };
  const std::string missing = path_to_text(tree_.path("never-created.db"));
  // Covers both sides of each limit: 0 and 4097 are refused, 1 and 4096 accepted. ":memory:" with
  // 0 dimensions shows that the dimensions are checked before the path. The last two cases open
  // the same database with different dimensions, so an earlier opening does not fix the value for
  // the file.
  const std::vector<Case> cases = {
      {missing, 0, "Embedding dimensions must be between 1 and 4096"},
      {missing, 4097, "Embedding dimensions must be between 1 and 4096"},
      {":memory:", 0, "Embedding dimensions must be between 1 and 4096"},
      {":memory:", 768, "Hybrid search requires a persistent database path"},
      {path_to_text(db_), 1, ""},
      {path_to_text(db_), 4096, ""},
  };
  for (const Case& c : cases) {
    const auto store = open_semantic_store(c.path, c.dimensions);
    if (c.message.empty()) {
      ASSERT_TRUE(store) << c.dimensions << ": " << store.error().to_string();
      EXPECT_EQ(store->dimensions, c.dimensions);
    } else {
      ASSERT_FALSE(store) << c.path << " " << c.dimensions;
      EXPECT_EQ(store.error().to_string(), c.message);
    }
  }
  // The refused cases must not have left a database behind, which SQLite could create just by
  // opening the path.
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(OpenStoreTest, NewDatabaseGetsTheWholeSchemaInColumnOrder) {
  auto store = open_semantic_store(db_, 768);
  ASSERT_TRUE(store) << store.error().to_string();
  sql::Connection& db = store->connection;
  EXPECT_EQ(rows_of(db, "SELECT schema_version,active_generation,corpus_revision,dirty_floor FROM semantic_meta"),
            "8|NULL|0|0\n");
  EXPECT_EQ(rows_of(db,
                    "SELECT type,name FROM sqlite_master WHERE name LIKE 'semantic%' AND name NOT LIKE 'sqlite%' "
                    "ORDER BY type,name"),
            "index|semantic_chunk_path\nindex|semantic_chunk_task\nindex|semantic_dirty_revision\n"
            "index|semantic_task_reuse\n"
            "table|semantic_chunks\ntable|semantic_dirty_paths\ntable|semantic_generations\n"
            "table|semantic_media_errors\ntable|semantic_meta\ntable|semantic_tasks\n"
            "trigger|semantic_files_delete\ntrigger|semantic_files_insert\ntrigger|semantic_files_update\n");
  EXPECT_EQ(columns(db, "semantic_chunks"), kChunkColumns);
  EXPECT_EQ(columns(db, "semantic_generations"), "id,fingerprint,dimensions,corpus_revision,ann_blob,ann_sha256,incremental");
  EXPECT_EQ(columns(db, "semantic_tasks"),
            "generation,task_key,path,source_type,source_hash,title_hash,policy,passage_id,state,attempts,"
            "expected_chunks,message");
  // Row-id tables: chunk identities are row ids.
  EXPECT_EQ(rows_of(db, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'semantic%' AND sql LIKE '%WITHOUT ROWID%'"), "0\n");
  // SQLite keeps this setting per connection, so the store has to turn it on each time it opens.
  // The cascading deletes depend on it.
  EXPECT_EQ(rows_of(db, "PRAGMA foreign_keys"), "1\n");
  // A transaction left open by the schema setup would make the caller's next BEGIN fail.
  EXPECT_FALSE(db.in_transaction());

  // Opening again changes nothing but rewrites the version.
  store.value() = open_semantic_store(db_, 768).value();
  EXPECT_EQ(columns(store->connection, "semantic_chunks"), kChunkColumns);
  EXPECT_EQ(rows_of(store->connection, "SELECT schema_version FROM semantic_meta"), "8\n");
}

TEST_F(OpenStoreTest, StoredVersionsOneToEightAreMigratedOthersRefusedUntouched) {
  struct Case {
    int version;
    bool accepted;
  };
  // Only the version number differs between the cases; the planted semantic_meta already has the
  // current columns. Version 3, whose tables lack some of them, has its own test below.
  for (const Case c : {Case{5, true}, Case{6, true}, Case{7, true}, Case{8, true}, Case{0, false}, Case{-1, false},
                       Case{9, false}}) {
    // Starts each round from a new file, since an accepted round leaves version 8 behind.
    std::filesystem::remove(db_);
    ASSERT_TRUE(open_search_database(db_));
    {
      sql::Connection db = raw();
      run(db,
          "CREATE TABLE semantic_meta (singleton INTEGER PRIMARY KEY CHECK (singleton=1), schema_version INTEGER "
          "NOT NULL, active_generation INTEGER, corpus_revision INTEGER NOT NULL DEFAULT 0, dirty_floor INTEGER "
          "NOT NULL DEFAULT 0)");
      run(db, fmt::format("INSERT INTO semantic_meta(singleton,schema_version) VALUES(1,{})", c.version));
      // Moves the planted rows from the write-ahead log into the main file. Otherwise file_bytes()
      // could miss them, and a later checkpoint would change the file even when the store wrote
      // nothing.
      run(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    }
    const std::string before = file_bytes(db_);
    const auto store = open_semantic_store(db_, 768);
    if (c.accepted) {
      ASSERT_TRUE(store) << c.version << ": " << store.error().to_string();
      sql::Connection db = raw();
      EXPECT_EQ(rows_of(db, "SELECT schema_version FROM semantic_meta"), "8\n") << c.version;
      EXPECT_EQ(columns(db, "semantic_chunks"), kChunkColumns) << c.version;
    } else {
      ASSERT_FALSE(store) << c.version;
      EXPECT_EQ(store.error().to_string(), fmt::format("Unsupported semantic schema version {}", c.version));
      // A refusal must leave the file identical byte for byte, so the version has to be checked
      // before anything is written.
      EXPECT_EQ(file_bytes(db_), before) << c.version;
      sql::Connection db = raw();
      // The one object is the semantic_meta planted above.
      EXPECT_EQ(rows_of(db, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'semantic%'"), "1\n");
    }
  }
}

TEST_F(OpenStoreTest, VersionThreeGainsItsColumnsAndCurrentTriggers) {
  {
    sql::Connection db = raw();
    // This layout lacks corpus_revision and dirty_floor, and the generations table below has only
    // an id and a fingerprint, so the migration must add columns to tables that already hold rows.
    run(db, "CREATE TABLE semantic_meta (singleton INTEGER PRIMARY KEY, schema_version INTEGER NOT NULL, "
            "active_generation INTEGER)");
    run(db, "INSERT INTO semantic_meta VALUES(1,3,1)");
    run(db, "CREATE TABLE semantic_generations (id INTEGER PRIMARY KEY, fingerprint TEXT NOT NULL)");
    run(db, "INSERT INTO semantic_generations VALUES(1,'old')");
    run(db, "CREATE TABLE old_log(path TEXT)");
    // The old triggers carry the same names as the current ones, so a migration that only created
    // missing triggers would keep them. They write to old_log, which makes it visible if one
    // survives.
    run(db, "CREATE TRIGGER semantic_files_insert AFTER INSERT ON files BEGIN INSERT INTO old_log VALUES(new.path); END");
    run(db, "CREATE TRIGGER semantic_files_update AFTER UPDATE ON files BEGIN INSERT INTO old_log VALUES(new.path); END");
  }
  auto store = open_semantic_store(db_, 768);
  ASSERT_TRUE(store) << store.error().to_string();
  sql::Connection& db = store->connection;
  EXPECT_EQ(columns(db, "semantic_meta"), "singleton,schema_version,active_generation,corpus_revision,dirty_floor");
  EXPECT_EQ(columns(db, "semantic_generations"),
            "id,fingerprint,dimensions,corpus_revision,ann_blob,ann_sha256,incremental");
  // The existing row is kept and takes the defaults of the new columns: 384 dimensions, revision 0
  // and not incremental.
  EXPECT_EQ(rows_of(db, "SELECT id,fingerprint,dimensions,corpus_revision,incremental FROM semantic_generations"),
            "1|old|384|0|0\n");
  // The active generation must survive the change of version.
  EXPECT_EQ(rows_of(db, "SELECT schema_version,active_generation FROM semantic_meta"), "8|1\n");

  // Inserting a file shows which trigger is in force: the old one would add a row to old_log, the
  // current one moves corpus_revision from 0 to 1.
  auto index = open_search_database(db_).value();
  ASSERT_TRUE(index.connection.execute("INSERT INTO files(path,root,filename,content) VALUES('/r/a','/r','a','')"));
  EXPECT_EQ(rows_of(db, "SELECT count(*) FROM old_log"), "0\n");
  EXPECT_EQ(rows_of(db, "SELECT corpus_revision FROM semantic_meta"), "1\n");
}

TEST_F(OpenStoreTest, FailedMigrationKeepsThePreviousSchema) {
  {
    sql::Connection db = raw();
    run(db, "CREATE TABLE semantic_meta (singleton INTEGER PRIMARY KEY, schema_version INTEGER NOT NULL, "
            "active_generation INTEGER, corpus_revision INTEGER NOT NULL DEFAULT 0, dirty_floor INTEGER NOT NULL "
            "DEFAULT 0)");
    run(db, "INSERT INTO semantic_meta(singleton,schema_version) VALUES(1,5)");
    // A table in the way of the dirty-path index.
    run(db, "CREATE TABLE semantic_dirty_paths (path TEXT PRIMARY KEY)");
  }
  // The planted semantic_dirty_paths has no revision column, so building the index on it fails
  // partway through the migration.
  const auto store = open_semantic_store(db_, 768);
  ASSERT_FALSE(store);
  EXPECT_THAT(store.error().to_string(), HasSubstr("revision"));
  // A separate connection sees only what was committed: still version 5, and none of the tables
  // the migration would have added.
  sql::Connection db = raw();
  EXPECT_EQ(rows_of(db, "SELECT schema_version FROM semantic_meta"), "5\n");
  // The ORDER BY applies to the single row that group_concat returns and not to the names inside
  // it, so they appear in the order the tables were created.
  EXPECT_EQ(rows_of(db, "SELECT group_concat(name) FROM sqlite_master WHERE name LIKE 'semantic%' ORDER BY name"),
            "semantic_meta,semantic_dirty_paths\n");
}

// Rebuilds exclude each other through the lock file, so a database opened through a symlink must
// lead to the same lock as one opened directly.
TEST_F(OpenStoreTest, LockPathIsTheCanonicalDatabasePath) {
  const auto link = tree_.path("link.db");
  std::filesystem::create_symlink(db_, link);
  const auto direct = open_semantic_store(db_, 768);
  const auto linked = open_semantic_store(link, 768);
  ASSERT_TRUE(direct && linked);
  // Comparing with db_ itself works only while the temporary tree's own path contains no symlink.
  EXPECT_EQ(direct->lock_path, path_to_text(db_) + ".semantic.lock");
  EXPECT_EQ(linked->lock_path, direct->lock_path);
}

class SemanticStoreTest : public StoreTest {};

// The four changes give revisions 1 to 4. The insert stamps a.txt with 1, the rename stamps both
// names with 2, and the size update and the delete stamp b.txt with 3 and then 4. A path keeps one
// row with its latest revision, so a.txt ends at 2 and b.txt at 4.
TEST_F(SemanticStoreTest, FilesTriggersCountEveryChangeAndStampPaths) {
  const std::int64_t id = add_file("/r/a.txt");
  EXPECT_EQ(rows("SELECT corpus_revision FROM semantic_meta"), "1\n");
  // A rename must mark the old path as well, or nothing would record that its chunks are out of
  // date.
  ASSERT_TRUE(index_->connection.execute(fmt::format("UPDATE files SET path='/r/b.txt' WHERE id={}", id)));
  EXPECT_EQ(rows("SELECT corpus_revision FROM semantic_meta"), "2\n");
  EXPECT_EQ(rows("SELECT path,revision FROM semantic_dirty_paths ORDER BY path"), "/r/a.txt|2\n/r/b.txt|2\n");
  ASSERT_TRUE(index_->connection.execute("UPDATE files SET size=11"));
  ASSERT_TRUE(index_->connection.execute("DELETE FROM files"));
  EXPECT_EQ(rows("SELECT corpus_revision FROM semantic_meta"), "4\n");
  EXPECT_EQ(rows("SELECT path,revision FROM semantic_dirty_paths ORDER BY path"), "/r/a.txt|2\n/r/b.txt|4\n");
}

TEST_F(SemanticStoreTest, DeletingAGenerationCascadesOnTheStoreConnection) {
  const std::int64_t generation = add_generation();
  add_chunk(generation, testing::ChunkRow{});
  SourceTask task{"k", "/r/a.txt", "text", "h", "t", "p", 1};
  add_task(generation, task, "done", 1);
  add_media_error(generation, "/r/a.png");
  // Names only the parent table; the chunk, task and media error rows must go through their
  // foreign keys.
  exec("DELETE FROM semantic_generations");
  EXPECT_EQ(rows("SELECT (SELECT count(*) FROM semantic_chunks),(SELECT count(*) FROM semantic_tasks),"
                 "(SELECT count(*) FROM semantic_media_errors)"),
            "0|0|0\n");
}

TEST_F(SemanticStoreTest, ActiveGenerationFingerprint) {
  EXPECT_EQ(read_active_generation_fingerprint(*store_).value(), std::nullopt);
  const std::int64_t generation = add_generation("fp-1");
  // A generation that exists but is not active still reads as no fingerprint.
  EXPECT_EQ(read_active_generation_fingerprint(*store_).value(), std::nullopt);
  set_active(generation);
  EXPECT_EQ(read_active_generation_fingerprint(*store_).value(), "fp-1");
}

TEST_F(SemanticStoreTest, TransactionsRollBackOnlyWhileStillInside) {
  sql::Connection& db = store_->connection;
  // Work that fails: rolled back.
  const Status failed = in_store_transaction(db, BeginMode::kImmediate, [&]() -> Status {
    // This insert succeeds, so there is something to undo when the work then returns its error.
    TROVEX_TRY(db.execute("INSERT INTO semantic_generations(fingerprint,dimensions) VALUES('x',4)"));
    return fail("stop");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "stop");
  // The flag shows that the transaction has ended, and the count below that it ended in a
  // rollback.
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(rows("SELECT count(*) FROM semantic_generations"), "0\n");

  // A COMMIT that fails (a deferred foreign key) rolls back and is reported.
  const Status commit = in_store_transaction(db, BeginMode::kDeferred, [&]() -> Status {
    // Postpones foreign key checks to the COMMIT. The chunk refers to generation 99, which does
    // not exist, so the insert succeeds, the work reports success and only the COMMIT fails.
    TROVEX_TRY(db.execute("PRAGMA defer_foreign_keys=ON"));
    return db.execute(
        "INSERT INTO semantic_chunks(generation,passage_id,ordinal,path,kind,number,content_hash,start_byte,"
        "end_byte,snippet,vector) VALUES(99,1,0,'p','line',1,'h',0,0,'',x'00')");
  });
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().top().kind, ErrorKind::kSqlite);
  // SQLite leaves the transaction open after such a failed COMMIT, so it takes an explicit
  // rollback to get here.
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(rows("SELECT count(*) FROM semantic_chunks"), "0\n");

  // A BEGIN that fails leaves the caller's transaction alone.
  ASSERT_TRUE(db.execute("BEGIN"));
  // This row belongs to the outer transaction. The nested BEGIN fails because SQLite does not nest
  // transactions, and a rollback in response would lose the row; finding 'outer' after the COMMIT
  // shows that it did not happen.
  ASSERT_TRUE(db.execute("INSERT INTO semantic_generations(fingerprint,dimensions) VALUES('outer',4)"));
  const Status nested = in_store_transaction(db, BeginMode::kDeferred, [] { return Status(); });
  ASSERT_FALSE(nested);
  EXPECT_TRUE(db.in_transaction());
  ASSERT_TRUE(db.execute("COMMIT"));
  EXPECT_EQ(rows("SELECT fingerprint FROM semantic_generations"), "outer\n");
}

TEST_F(SemanticStoreTest, RebuildLockIsExclusiveUntilDropped) {
  // Outlives the block below, where the lock is moved into it. The moved-from object is destroyed
  // at the end of that block and must not release the lock.
  std::optional<RebuildLock> held;
  {
    auto lock = acquire_rebuild_lock(*store_);
    ASSERT_TRUE(lock) << lock.error().to_string();
    EXPECT_EQ(lock->lock_path, store_->lock_path);
    held.emplace(std::move(*lock));
  }
  // The same process is refused too, so the lock also separates two rebuilds within one program.
  const auto second = acquire_rebuild_lock(*store_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Another semantic rebuild is running");
  // The message is general, and the underlying reason is kept among the causes.
  EXPECT_FALSE(second.error().causes().empty());
  held.reset();
  EXPECT_TRUE(acquire_rebuild_lock(*store_));
  // Dropping the lock releases it but leaves its file in place, so the file's presence does not
  // mean that a rebuild is running.
  EXPECT_TRUE(std::filesystem::exists(store_->lock_path));
}

}  // namespace
}  // namespace trovex
