/*
 * Runs open_search_database, mainly on files in a temporary folder, and checks what it leaves
 * behind: the full version-13 schema for new and old files, unchanged bytes for current, unknown
 * or non-database ones. A typical test builds a starting file through a plain connection, opens
 * it, then compares query results as text. Old versions are made by hand or by opening at 13 and
 * setting user_version back, and share one expected list of objects and columns with new files.
 * Two tests hold the write lock from another connection to show that the version is read again
 * under the lock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/platform/fs.h"
#include "base/sqlite.h"
#include "trovex-core/database/index_handle.h"
#include "trovex-core/database/schema.h"

namespace trovex {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder and an unset TROVEX_EXTRACT_WORKER, so neither earlier files nor
// the caller's environment can affect the result.
class OpenDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "trovex-db-XXXXXX").string();
    // mkdtemp writes the unique suffix over the six X's in pattern's own buffer, so dir_ can be
    // taken from pattern only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    db_ = dir_ / "index.db";
    // The value is copied because the pointer from getenv need not stay valid once the variable is
    // unset.
    if (const char* worker = std::getenv("TROVEX_EXTRACT_WORKER")) saved_worker_ = worker;
    ::unsetenv("TROVEX_EXTRACT_WORKER");
  }
  void TearDown() override {
    // A test may have set the variable itself, so it is removed again when there was none at the
    // start.
    if (saved_worker_) ::setenv("TROVEX_EXTRACT_WORKER", saved_worker_->c_str(), 1);
    else ::unsetenv("TROVEX_EXTRACT_WORKER");
    fs::remove_all(dir_);
  }

  // Opens without prepare_search_schema, so tests can build old files and inspect results without
  // upgrading them.
  sql::Connection raw(const fs::path& path) {
    auto connection = sql::Connection::open(path.string());
    EXPECT_TRUE(connection) << connection.error().to_string();
    return std::move(*connection);
  }

  // ASSERT_TRUE returns from this helper only: a failed statement marks the test as failed, but
  // the calling test goes on.
  static void run(sql::Connection& db, std::string_view statement) {
    auto status = db.execute(statement);
    ASSERT_TRUE(status) << statement << ": " << status.error().to_string();
  }

  // Every row of a query, columns joined by "|", rows by "\n".
  static std::string rows(sql::Connection& db, std::string_view query) {
    auto statement = db.prepare(query);
    // The error becomes part of the returned text, so the caller's comparison fails and shows
    // SQLite's message.
    if (!statement) return "error: " + statement.error().to_string();
    std::string out;
    while (statement->step().value_or(false)) {
      for (int i = 0; i < statement->column_count(); ++i) {
        if (i > 0) out += '|';
        // NULL is spelled out to tell it from an empty text, which adds nothing between the bars.
        out += statement->is_null(i) ? std::string("NULL") : std::string(statement->column_text(i));
      }
      out += '\n';
    }
    return out;
  }

  // A missing file gives nullopt and an empty one an empty string, so a comparison before and
  // after also notices a file that appears or vanishes.
  static std::optional<std::string> bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A file with only `user_version` set, in rollback-journal mode.
  void make_versioned_file(std::int64_t version) {
    // The table `keep` is a marker: if it is later the only name in sqlite_master, no schema
    // statement has taken effect. The connection closes on return, so the file is complete when
    // bytes() reads it.
    sql::Connection db = raw(db_);
    run(db, "CREATE TABLE keep(x)");
    run(db, "PRAGMA user_version=" + std::to_string(version));
  }

  // The lexical schema as it stood at version 1: no size, mtime, extension
  // or extraction_error, and passages as a full-text table.
  void make_version1_file(bool with_conflicting_names_table) {
    sql::Connection db = raw(db_);
    run(db,
        "CREATE TABLE files (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, root TEXT NOT NULL, "
        "filename TEXT NOT NULL, content TEXT NOT NULL)");
    run(db, "CREATE INDEX files_root ON files(root)");
    run(db,
        "CREATE VIRTUAL TABLE search USING fts5(filename, path, content, content='files', content_rowid='id', "
        "tokenize='unicode61')");
    // The only one of the three `search` triggers made here; the full object list expected after
    // the upgrade shows that the other two are added. It exists before the rows below are
    // inserted, so they are indexed in `search`.
    run(db,
        "CREATE TRIGGER files_insert AFTER INSERT ON files BEGIN INSERT INTO search(rowid, filename, path, content) "
        "VALUES (new.id, new.filename, new.path, new.content); END");
    run(db,
        "CREATE VIRTUAL TABLE passages USING fts5(text, file_path UNINDEXED, kind UNINDEXED, number UNINDEXED, "
        "tokenize='unicode61')");
    run(db,
        "CREATE TRIGGER files_passages_delete AFTER DELETE ON files BEGIN DELETE FROM passages WHERE "
        "file_path=old.path; END");
    // The ids have gaps, so a copy that renumbered rows would show. The second row has no content
    // and must stay out of content_search.
    run(db,
        "INSERT INTO files(id, path, root, filename, content) VALUES"
        "(3, '/r/alpha.txt', '/r', 'alpha.txt', 'zebra crossing'),"
        "(8, '/r/Makefile', '/r', 'Makefile', '')");
    // Rowids 17 and 42 must come back as the ids of the regular table; numbering the copied rows
    // afresh would give 1 and 2.
    run(db,
        "INSERT INTO passages(rowid, text, file_path, kind, number) VALUES"
        "(17, 'zebra crossing', '/r/alpha.txt', 'line', 1), (42, 'second window', '/r/alpha.txt', 'line', 9)");
    // The version-5 script creates `names` without IF NOT EXISTS, and only after it has rebuilt
    // `passages`, so this table makes it fail with much of its work done.
    if (with_conflicting_names_table) {
      run(db, "CREATE TABLE names(x)");
      run(db, "INSERT INTO names VALUES('in the way')");
    }
    run(db, "PRAGMA user_version=1");
  }

  // Everything an upgrade may touch, to compare a file before and after.
  std::string dump() {
    sql::Connection db = raw(db_);
    // The sql column shows a changed definition under an unchanged name, and selecting rowid works
    // for `passages` both as a full-text table and as a regular one.
    return rows(db, "SELECT type, name, sql FROM sqlite_master ORDER BY name") + rows(db, "PRAGMA user_version") +
           rows(db, "SELECT * FROM files ORDER BY id") + rows(db, "SELECT rowid, * FROM passages ORDER BY rowid");
  }

  fs::path dir_;
  fs::path db_;
  std::optional<std::string> saved_worker_;
};

// Sorted by type and then name, as kObjectsQuery returns them. New files and upgraded ones are
// held to this same list, so a new schema object has to be added here in its sorted place.
constexpr std::string_view kObjectsAt13 =
    "index|files_extension\nindex|files_filename\nindex|files_root\nindex|name_frequencies_popularity\n"
    "index|passages_file\n"
    "table|content_search\ntable|files\ntable|media_metadata\ntable|media_tags\ntable|name_frequencies\n"
    "table|name_statistics_state\ntable|names\ntable|names_vocab\ntable|passage_search\ntable|passages\n"
    "table|search\n"
    "trigger|files_content_delete\ntrigger|files_content_insert\ntrigger|files_content_update\n"
    "trigger|files_delete\ntrigger|files_insert\ntrigger|files_media_delete\ntrigger|files_media_update\n"
    "trigger|files_names_delete\ntrigger|files_names_insert\ntrigger|files_names_update\n"
    "trigger|files_passages_delete\ntrigger|files_statistics_delete\ntrigger|files_statistics_insert\n"
    "trigger|files_statistics_update\ntrigger|files_update\ntrigger|media_metadata_delete\n"
    "trigger|media_metadata_insert\ntrigger|media_metadata_update\ntrigger|passages_delete\n"
    "trigger|passages_insert\ntrigger|passages_update\n";

// The schema objects, leaving out SQLite's own and the FTS5 shadow tables.
constexpr std::string_view kObjectsQuery =
    "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND NOT (type='table' AND ("
    "name GLOB '*_data' OR name GLOB '*_idx' OR name GLOB '*_docsize' OR name GLOB '*_config' OR "
    "name GLOB '*_content')) ORDER BY type, name";

// In table order. ALTER TABLE appends columns, so the two that kBaseScript lacks come last, and a
// version-1 file that gains its columns step by step ends with the same order as a new file.
constexpr std::string_view kFilesColumns =
    "id\npath\nroot\nfilename\ncontent\nsize\nmtime\nextension\nextraction_error\nextracted_sha256\n"
    "change_revision\n";

TEST_F(OpenDatabaseTest, NewFileGetsTheWholeSchemaInWal) {
  // The path goes in with a "." part; the handle must give back the canonical folder with the file
  // name appended.
  auto handle = open_search_database(dir_ / "." / "index.db");
  ASSERT_TRUE(handle) << handle.error().to_string();
  EXPECT_EQ(handle->database_path, platform::canonicalize(dir_).value() / "index.db");
  EXPECT_TRUE(handle->name_frequency_cache.empty());
  sql::Connection& db = handle->connection;
  EXPECT_EQ(rows(db, "PRAGMA user_version"), "13\n");
  EXPECT_EQ(rows(db, "PRAGMA journal_mode"), "wal\n");
  EXPECT_EQ(rows(db, kObjectsQuery), kObjectsAt13);
  EXPECT_EQ(rows(db, "SELECT name FROM pragma_table_info('files')"), kFilesColumns);
  // The row is singleton 1 with dirty 1: the statistics count as outdated from the start, even
  // with no files.
  EXPECT_EQ(rows(db, "SELECT * FROM name_statistics_state"), "1|1\n");
  EXPECT_EQ(rows(db, "SELECT count(*) FROM files"), "0\n");
  // A transaction left open would keep the write lock, and closing the connection would roll the
  // schema back.
  EXPECT_FALSE(db.in_transaction());
  // The triggers keep the full-text tables in step.
  run(db, "INSERT INTO files(path, root, filename, content) VALUES('/r/notes.md', '/r', 'notes.md', 'quartz')");
  run(db, "INSERT INTO passages(text, file_path, kind, number) VALUES('quartz', '/r/notes.md', 'line', 1)");
  EXPECT_EQ(rows(db, "SELECT rowid FROM content_search WHERE content_search MATCH 'quartz'"), "1\n");
  // The trigram tokenizer finds "otes" inside "notes.md" through "ote" and "tes"; a word tokenizer
  // would match only whole words.
  EXPECT_EQ(rows(db, "SELECT rowid FROM names WHERE names MATCH 'otes'"), "1\n");
  EXPECT_EQ(rows(db, "SELECT rowid FROM passage_search WHERE passage_search MATCH 'quartz'"), "1\n");
}

TEST_F(OpenDatabaseTest, MemoryIsComparedAsAPath) {
  auto memory = open_search_database(":memory:");
  ASSERT_TRUE(memory) << memory.error().to_string();
  EXPECT_FALSE(memory->database_path.has_value());
  EXPECT_EQ(rows(memory->connection, "PRAGMA user_version"), "13\n");
  // SQLite ignores the request for WAL on an in-memory database, so this mode is expected although
  // the upgrade ran.
  EXPECT_EQ(rows(memory->connection, "PRAGMA journal_mode"), "memory\n");

  // A file that happens to be called ":memory:" is an ordinary database.
  auto file = open_search_database(dir_ / ":memory:");
  ASSERT_TRUE(file) << file.error().to_string();
  EXPECT_EQ(file->database_path, platform::canonicalize(dir_).value() / ":memory:");
  EXPECT_TRUE(fs::exists(dir_ / ":memory:"));
}

TEST_F(OpenDatabaseTest, CurrentFileInRollbackModeIsNotWritten) {
  // The version alone decides: this file has no `files` table at all and still opens as current.
  make_versioned_file(13);
  const auto before = bytes(db_);
  {
    // The inner block closes the handle before the bytes are compared, so a write made on closing
    // would be seen too.
    auto handle = open_search_database(db_);
    ASSERT_TRUE(handle) << handle.error().to_string();
  }
  EXPECT_EQ(bytes(db_), before);
  EXPECT_FALSE(fs::exists(dir_ / "index.db-wal"));
  sql::Connection db = raw(db_);
  // No journal-mode statement ran, and no schema statement.
  EXPECT_EQ(rows(db, "PRAGMA journal_mode"), "delete\n");
  EXPECT_EQ(rows(db, "SELECT name FROM sqlite_master"), "keep\n");
}

TEST_F(OpenDatabaseTest, CurrentWalFileIsNotWritten) {
  // The handle is dropped at the end of this statement, which leaves a finished version-13 file in
  // WAL mode.
  ASSERT_TRUE(open_search_database(db_));
  // A second connection keeps committed frames in the log, so the log's
  // bytes show any write the open would make.
  sql::Connection other = raw(db_);
  // This keeps the connection's commits from being copied into the database file. As `other` stays
  // open, closing the handle below is not the last close, at which SQLite would empty the log and
  // delete it.
  run(other, "PRAGMA wal_autocheckpoint=0");
  run(other, "INSERT INTO files(path, root, filename, content) VALUES('/r/a.rs', '/r', 'a.rs', 'fn main')");
  const auto db_before = bytes(db_);
  const auto wal_before = bytes(dir_ / "index.db-wal");
  ASSERT_TRUE(wal_before.has_value());
  ASSERT_FALSE(wal_before->empty());
  {
    auto handle = open_search_database(db_);
    ASSERT_TRUE(handle) << handle.error().to_string();
    EXPECT_EQ(rows(handle->connection, "SELECT filename FROM files"), "a.rs\n");
  }
  EXPECT_EQ(bytes(db_), db_before);
  EXPECT_EQ(bytes(dir_ / "index.db-wal"), wal_before);
}

TEST_F(OpenDatabaseTest, UnknownVersionsAreRefusedUntouched) {
  // The nearest values outside the accepted range: 14 is one above the current version and -1 one
  // below the 0 of a new file.
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {14, "unsupported database version 14; expected 13"},
      {-1, "unsupported database version -1; expected 13"},
  };
  for (const auto& [version, message] : cases) {
    fs::remove(db_);
    make_versioned_file(version);
    const auto before = bytes(db_);
    auto handle = open_search_database(db_);
    ASSERT_FALSE(handle) << version;
    EXPECT_EQ(handle.error().to_string(), message);
    EXPECT_EQ(bytes(db_), before);
    sql::Connection db = raw(db_);
    // Still a rollback journal, so the refusal came before the switch to WAL, which would have
    // changed the file.
    EXPECT_EQ(rows(db, "PRAGMA journal_mode"), "delete\n");
  }
}

TEST_F(OpenDatabaseTest, VersionOneIsUpgradedKeepingPassageIds) {
  make_version1_file(false);
  auto handle = open_search_database(db_);
  ASSERT_TRUE(handle) << handle.error().to_string();
  sql::Connection& db = handle->connection;
  EXPECT_EQ(rows(db, "PRAGMA user_version"), "13\n");
  EXPECT_EQ(rows(db, "PRAGMA journal_mode"), "wal\n");
  EXPECT_EQ(rows(db, kObjectsQuery), kObjectsAt13);
  EXPECT_EQ(rows(db, "SELECT name FROM pragma_table_info('files')"), kFilesColumns);
  EXPECT_EQ(rows(db, "SELECT id, size, mtime, extension, extraction_error, extracted_sha256, change_revision "
                     "FROM files ORDER BY id"),
            "3|-1|-1||NULL|NULL|0\n8|-1|-1||NULL|NULL|0\n");
  EXPECT_EQ(rows(db, "SELECT type FROM sqlite_master WHERE name='passages'"), "table\n");
  EXPECT_EQ(rows(db, "SELECT id, text, file_path, kind, number FROM passages ORDER BY id"),
            "17|zebra crossing|/r/alpha.txt|line|1\n42|second window|/r/alpha.txt|line|9\n");
  // The passages were copied before passage_search and its triggers existed, so finding 42 shows
  // that the 'rebuild' command indexed them under their old ids.
  EXPECT_EQ(rows(db, "SELECT rowid FROM passage_search WHERE passage_search MATCH 'window'"), "42\n");
  EXPECT_EQ(rows(db, "SELECT rowid FROM names WHERE names MATCH 'akefil'"), "8\n");
  EXPECT_EQ(rows(db, "SELECT rowid FROM names WHERE names MATCH 'alpha'"), "3\n");
  // Only the row with content is in content_search.
  EXPECT_EQ(rows(db, "SELECT rowid FROM content_search WHERE content_search MATCH 'zebra'"), "3\n");
  // The docsize shadow table has one row per indexed document. Counting content_search itself
  // would read its content table `files` and give 2.
  EXPECT_EQ(rows(db, "SELECT count(*) FROM content_search_docsize"), "1\n");
  EXPECT_EQ(rows(db, "SELECT * FROM name_statistics_state"), "1|1\n");
}

TEST_F(OpenDatabaseTest, VersionTenResetsOnlyCodeFiles) {
  ASSERT_TRUE(open_search_database(db_));
  {
    sql::Connection db = raw(db_);
    // All four rows start at mtime 5, so a reset to -1 stands out. main.rs is code by its
    // extension and Makefile by its whole name; the other two must keep 5.
    run(db,
        "INSERT INTO files(path, root, filename, content, size, mtime, extension) VALUES"
        "('/r/main.rs', '/r', 'main.rs', '', 1, 5, 'rs'), ('/r/README.md', '/r', 'README.md', '', 1, 5, 'md'),"
        "('/r/Makefile', '/r', 'Makefile', '', 1, 5, ''), ('/r/photo.jpg', '/r', 'photo.jpg', '', 1, 5, 'jpg')");
    // Only the number goes back; the columns of the later steps stay, so the upgrade must also
    // pass over columns that already exist.
    run(db, "PRAGMA user_version=10");
  }
  auto handle = open_search_database(db_);
  ASSERT_TRUE(handle) << handle.error().to_string();
  EXPECT_EQ(rows(handle->connection, "SELECT filename, mtime FROM files ORDER BY id"),
            "main.rs|-1\nREADME.md|5\nMakefile|-1\nphoto.jpg|5\n");
  EXPECT_EQ(rows(handle->connection, "PRAGMA user_version"), "13\n");
}

// Each old version runs only its own upgrade steps: a step run out of turn
// fails on a column or table that is already there, or resets the wrong rows.
TEST_F(OpenDatabaseTest, EachOldVersionRunsOnlyItsSteps) {
  struct Case {
    std::int64_t version;
    std::string_view mtimes;  // alpha.txt, then Makefile
  };
  // Versions 2 and 3 have every mtime reset. From 4 to 10 only the code-file reset of version 11
  // applies, which changes Makefile from 5 to -1 and leaves alpha.txt at 5. Version 11 is past
  // that step too, so both keep 5.
  const Case cases[] = {
      {2, "3|-1\n8|-1\n"}, {3, "3|-1\n8|-1\n"}, {4, "3|5\n8|-1\n"},  {5, "3|5\n8|-1\n"},
      {6, "3|5\n8|-1\n"},  {10, "3|5\n8|-1\n"}, {11, "3|5\n8|5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    fs::remove(db_);
    // A log left from the round before could be taken as belonging to the new file of the same
    // name.
    fs::remove(dir_ / "index.db-wal");
    fs::remove(dir_ / "index.db-shm");
    if (c.version <= 4) {
      // Versions 2 to 4 still keep passages as a full-text table; 4 already
      // records extraction errors.
      make_version1_file(false);
      sql::Connection db = raw(db_);
      run(db, "ALTER TABLE files ADD COLUMN size INTEGER NOT NULL DEFAULT -1");
      run(db, "ALTER TABLE files ADD COLUMN mtime INTEGER NOT NULL DEFAULT -1");
      run(db, "ALTER TABLE files ADD COLUMN extension TEXT NOT NULL DEFAULT ''");
      if (c.version == 4) run(db, "ALTER TABLE files ADD COLUMN extraction_error TEXT");
      // Without this the rows would hold the column default -1, and a reset could not be told from
      // no reset.
      run(db, "UPDATE files SET mtime=5");
      run(db, "PRAGMA user_version=" + std::to_string(c.version));
    } else {
      ASSERT_TRUE(open_search_database(db_));
      sql::Connection db = raw(db_);
      run(db,
          "INSERT INTO files(id, path, root, filename, content, mtime) VALUES"
          "(3, '/r/alpha.txt', '/r', 'alpha.txt', 'zebra crossing', 5), (8, '/r/Makefile', '/r', 'Makefile', '', 5)");
      // The version-6 script creates these objects without IF NOT EXISTS, so any left in place
      // would stop the upgrade.
      if (c.version == 5) {
        // Version 5 had no content_search yet.
        run(db, "DROP TRIGGER files_content_insert");
        run(db, "DROP TRIGGER files_content_delete");
        run(db, "DROP TRIGGER files_content_update");
        run(db, "DROP TABLE content_search");
      }
      // The objects of versions 9 and 10 are still there; their scripts use IF NOT EXISTS and so
      // can run over them.
      run(db, "PRAGMA user_version=" + std::to_string(c.version));
    }
    auto handle = open_search_database(db_);
    ASSERT_TRUE(handle) << handle.error().to_string();
    sql::Connection& db = handle->connection;
    EXPECT_EQ(rows(db, "SELECT id, mtime FROM files ORDER BY id"), c.mtimes);
    EXPECT_EQ(rows(db, "PRAGMA user_version"), "13\n");
    EXPECT_EQ(rows(db, kObjectsQuery), kObjectsAt13);
    EXPECT_EQ(rows(db, "SELECT name FROM pragma_table_info('files')"), kFilesColumns);
    EXPECT_EQ(rows(db, "SELECT rowid FROM content_search WHERE content_search MATCH 'zebra'"), "3\n");
    if (c.version <= 4) {
      EXPECT_EQ(rows(db, "SELECT id FROM passages ORDER BY id"), "17\n42\n");
      EXPECT_EQ(rows(db, "SELECT rowid FROM passage_search WHERE passage_search MATCH 'window'"), "42\n");
    }
  }
}

// A file that is not a database opens (SQLite reads nothing yet) and fails
// at the first version read with SQLite's own error, untouched.
TEST_F(OpenDatabaseTest, FileThatIsNotADatabaseIsRefusedUntouched) {
  {
    std::ofstream out(db_, std::ios::binary);
    out << std::string(4096, 'x');
  }
  const auto before = bytes(db_);
  auto handle = open_search_database(db_);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().top().kind, ErrorKind::kSqlite);
  EXPECT_EQ(handle.error().top().code, SQLITE_NOTADB);
  EXPECT_EQ(handle.error().to_string(), "file is not a database");
  EXPECT_EQ(bytes(db_), before);
  EXPECT_FALSE(fs::exists(dir_ / "index.db-wal"));
}

TEST_F(OpenDatabaseTest, VersionTwelveGainsOnlyTheMissingColumn) {
  ASSERT_TRUE(open_search_database(db_));
  {
    sql::Connection db = raw(db_);
    run(db, "INSERT INTO files(path, root, filename, content, mtime, extension, extracted_sha256) "
            "VALUES('/r/main.rs', '/r', 'main.rs', '', 5, 'rs', 'ab')");
    // Dropping the version-13 column turns the file into a version-12 one that still has
    // extracted_sha256.
    run(db, "ALTER TABLE files DROP COLUMN change_revision");
    run(db, "PRAGMA user_version=12");
  }
  auto handle = open_search_database(db_);
  ASSERT_TRUE(handle) << handle.error().to_string();
  // mtime stays 5 although main.rs is a code file, because the reset belongs to an earlier step.
  // The stored 'ab' is kept, and the new column takes its default 0.
  EXPECT_EQ(rows(handle->connection, "SELECT mtime, extracted_sha256, change_revision FROM files"), "5|ab|0\n");
  EXPECT_EQ(rows(handle->connection, "SELECT name FROM pragma_table_info('files')"), kFilesColumns);
}

TEST_F(OpenDatabaseTest, FailedUpgradeLeavesTheFileAsItWas) {
  // A table already called "names" stops the version-5 script halfway.
  make_version1_file(true);
  const std::string before = dump();
  auto handle = open_search_database(db_);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().top().kind, ErrorKind::kSqlite);
  EXPECT_EQ(handle.error().to_string(), "table names already exists");
  // By the time `names` fails, columns have been added, `passages` rebuilt and user_version
  // raised. An equal dump shows that one rollback undid all of it.
  EXPECT_EQ(dump(), before);
}

TEST_F(OpenDatabaseTest, VersionChangedWhileWaitingForTheWriteLockIsRefused) {
  make_versioned_file(12);
  sql::Connection other = raw(db_);
  // In WAL mode a reader goes on seeing the last committed state, so the open can read 12 while
  // `other` holds the lock with 14 uncommitted.
  run(other, "PRAGMA journal_mode=WAL");
  run(other, "BEGIN IMMEDIATE");
  run(other, "PRAGMA user_version=14");
  // The open reads 12, then waits for the write lock, which is released
  // only after the newer version is committed.
  std::thread committer([&] {
    // The pause gives the open time to read 12 and start waiting; it has to stay well below the
    // busy timeout, or the open would give up first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run(other, "COMMIT");
  });
  auto handle = open_search_database(db_);
  // Joined before any ASSERT: returning from the test with a joinable thread would terminate the
  // program.
  committer.join();
  ASSERT_FALSE(handle);
  // This message lacks the "; expected 13" of the first check, so it shows that the refusal came
  // from the second read, under the lock.
  EXPECT_EQ(handle.error().to_string(), "unsupported database version 14");
  EXPECT_EQ(rows(other, "SELECT name FROM sqlite_master"), "keep\n");
}

TEST_F(OpenDatabaseTest, FileUpgradedWhileWaitingForTheWriteLockIsLeftAsItIs) {
  ASSERT_TRUE(open_search_database(db_));
  sql::Connection other = raw(db_);
  run(other, "INSERT INTO files(path, root, filename, content, mtime) VALUES('/r/Makefile', '/r', 'Makefile', '', 5)");
  // Committed at once, so the open sees 5, while the tables and columns remain those of version
  // 13.
  run(other, "PRAGMA user_version=5");
  // The open reads 5, then waits while another process finishes the upgrade;
  // the steps it runs are those of the version it reads under the lock.
  run(other, "BEGIN IMMEDIATE");
  run(other, "PRAGMA user_version=13");
  std::thread committer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    run(other, "COMMIT");
  });
  auto handle = open_search_database(db_);
  committer.join();
  ASSERT_TRUE(handle) << handle.error().to_string();
  // Running the steps from 5 would fail on the existing content_search, and the code-file reset
  // would turn this 5 into -1. Success with 5 means that no step ran.
  EXPECT_EQ(rows(handle->connection, "SELECT mtime FROM files"), "5\n");
  EXPECT_EQ(rows(handle->connection, kObjectsQuery), kObjectsAt13);
}

TEST_F(OpenDatabaseTest, MissingFolderFailsToOpen) {
  auto handle = open_search_database(dir_ / "missing" / "index.db");
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().message(), "open search database");
  ASSERT_EQ(handle.error().causes().size(), 1u);
  EXPECT_EQ(handle.error().causes()[0].kind, ErrorKind::kSqlite);
  // SQLite's extended codes keep the primary code in the low byte, so the mask accepts any variant
  // of SQLITE_CANTOPEN.
  EXPECT_EQ(handle.error().causes()[0].code & 0xFF, SQLITE_CANTOPEN);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));

  // The length 9 counts five letters, the NUL and ".db"; without it the string would end at
  // "index". SQLite's open call takes a C string and would stop there too, so the path has to be
  // refused before it.
  auto with_nul = open_search_database(fs::path(std::string("index\0.db", 9)));
  ASSERT_FALSE(with_nul);
  EXPECT_EQ(with_nul.error().to_string(), "open search database: path holds a NUL character");
}

TEST_F(OpenDatabaseTest, ExtractionWorkerIsResolvedAtOpen) {
  {
    auto handle = open_search_database(db_);
    ASSERT_TRUE(handle) << handle.error().to_string();
    // SetUp removed the variable, so this is the default: a file beside the running program, here
    // the test binary.
    EXPECT_EQ(handle->extraction_worker.executable,
              platform::current_executable().value().parent_path() / "trovex-extract-worker");
    EXPECT_EQ(handle->extraction_worker.deadline, std::chrono::seconds(30));
  }
  // Taken exactly as set, even when it names nothing.
  for (const char* value : {"/nowhere/worker", "relative/worker", ""}) {
    ::setenv("TROVEX_EXTRACT_WORKER", value, 1);
    // The new value takes effect although this process has opened the database before, so the
    // setting is read at each open and not kept from the first.
    auto handle = open_search_database(db_);
    ASSERT_TRUE(handle) << handle.error().to_string();
    EXPECT_EQ(handle->extraction_worker.executable, fs::path(value));
  }
}

TEST_F(OpenDatabaseTest, HelpersReadTheOpenSchema) {
  sql::Connection db = raw(db_);
  EXPECT_EQ(read_user_version(db).value(), 0);
  // The table has just one of the two columns, so the checks below must give different answers.
  run(db, "CREATE TABLE files(id INTEGER PRIMARY KEY, extracted_sha256 TEXT)");
  run(db, "PRAGMA user_version=-7");
  // The sign survives, which the refusal of version -1 depends on.
  EXPECT_EQ(read_user_version(db).value(), -7);
  EXPECT_TRUE(files_has_extracted_sha256(db).value());
  EXPECT_FALSE(files_has_change_revision(db).value());
}

}  // namespace
}  // namespace trovex
