// The statements that create and upgrade the lexical schema, kept verbatim.
// Each script runs its statements in order; a statement stored on several
// lines has its lines joined by a line feed and indentation.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace trovex::schema {

// The version a database has after a successful upgrade. kSetCurrentVersion spells the same number
// out in its text, so the two have to change together; the tests also expect 13 in their refusal
// messages.
inline constexpr std::int64_t kCurrentVersion = 13;

// Every statement has IF NOT EXISTS, so the script can run over an older file and add only the
// objects it lacks. An existing `files` is left as it stands: columns listed here but absent there
// are not added, which takes the ALTER statements below. `search` is an external-content table
// that reads its text from `files`, so it stays in step only through the triggers. FTS5's 'delete'
// needs exactly the values that were indexed; files_update therefore removes the old text before
// it inserts the new.
inline constexpr std::array<std::string_view, 6> kBaseScript = {
    "CREATE TABLE IF NOT EXISTS files (\n"
    "  id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE,\n"
    "  root TEXT NOT NULL, filename TEXT NOT NULL, content TEXT NOT NULL,\n"
    "  size INTEGER NOT NULL DEFAULT -1, mtime INTEGER NOT NULL DEFAULT -1,\n"
    "  extension TEXT NOT NULL DEFAULT '', extraction_error TEXT);",
    "CREATE INDEX IF NOT EXISTS files_root ON files(root);",
    "CREATE VIRTUAL TABLE IF NOT EXISTS search USING fts5(filename, path, content,\n"
    "  content='files', content_rowid='id', tokenize='unicode61');",
    "CREATE TRIGGER IF NOT EXISTS files_insert AFTER INSERT ON files BEGIN\n"
    "  INSERT INTO search(rowid, filename, path, content)\n"
    "  VALUES (new.id, new.filename, new.path, new.content); END;",
    "CREATE TRIGGER IF NOT EXISTS files_delete AFTER DELETE ON files BEGIN\n"
    "  INSERT INTO search(search, rowid, filename, path, content)\n"
    "  VALUES ('delete', old.id, old.filename, old.path, old.content); END;",
    "CREATE TRIGGER IF NOT EXISTS files_update AFTER UPDATE ON files BEGIN\n"
    "  INSERT INTO search(search, rowid, filename, path, content)\n"
    "  VALUES ('delete', old.id, old.filename, old.path, old.content);\n"
    "  INSERT INTO search(rowid, filename, path, content)\n"
    "  VALUES (new.id, new.filename, new.path, new.content); END;",
};

// For a `files` table without these three columns. ALTER TABLE has no IF NOT EXISTS form for
// columns, so running this on a table made by kBaseScript fails with a duplicate column. SQLite
// also demands a non-null default for an added NOT NULL column; rows already present get it, so an
// upgraded row starts with size -1 and mtime -1.
inline constexpr std::array<std::string_view, 4> kVersion2Script = {
    "ALTER TABLE files ADD COLUMN size INTEGER NOT NULL DEFAULT -1;",
    "ALTER TABLE files ADD COLUMN mtime INTEGER NOT NULL DEFAULT -1;",
    "ALTER TABLE files ADD COLUMN extension TEXT NOT NULL DEFAULT '';",
    "PRAGMA user_version=2;",
};

// The column is nullable, so rows already there read NULL. kBaseScript's table has it from the
// start, as does the version-4 file in the tests; adding it to either would fail.
inline constexpr std::string_view kAddExtractionError = "ALTER TABLE files ADD COLUMN extraction_error TEXT";

// The old full-text form of `passages` and the trigger that deletes a file's
// passages with the file.
inline constexpr std::array<std::string_view, 2> kFirstPassageScript = {
    "CREATE VIRTUAL TABLE IF NOT EXISTS passages USING fts5(\n"
    "  text, file_path UNINDEXED, kind UNINDEXED, number UNINDEXED, tokenize='unicode61');",
    "CREATE TRIGGER IF NOT EXISTS files_passages_delete AFTER DELETE ON files BEGIN\n"
    "  DELETE FROM passages WHERE file_path=old.path; END;",
};

// Gives every row the -1 that new rows get by default: the tests start versions 2 and 3 with mtime
// 5 and find -1 in both rows. An update of `files` also fires files_update, which rewrites the
// row's entry in `search` although its text is unchanged.
inline constexpr std::string_view kResetAllMtimes = "UPDATE files SET mtime=-1";

// Turns `passages` into a regular table keeping each passage's rowid as its
// id, and adds `passage_search`, the lower-case file-name index and `names`.
inline constexpr std::array<std::string_view, 19> kVersion5Script = {
    "CREATE TABLE passages_new(\n"
    "  id INTEGER PRIMARY KEY, text TEXT NOT NULL, file_path TEXT NOT NULL,\n"
    "  kind TEXT NOT NULL, number INTEGER NOT NULL);",
    "INSERT INTO passages_new SELECT rowid,text,file_path,kind,number FROM passages;",
    "DROP TRIGGER files_passages_delete;",
    "DROP TABLE passages;",
    "ALTER TABLE passages_new RENAME TO passages;",
    "CREATE TRIGGER files_passages_delete AFTER DELETE ON files BEGIN\n"
    "  DELETE FROM passages WHERE file_path=old.path; END;",
    "CREATE INDEX passages_file ON passages(file_path,id);",
    "CREATE VIRTUAL TABLE passage_search USING fts5(text,content='passages',content_rowid='id',tokenize='unicode61');",
    "CREATE TRIGGER passages_insert AFTER INSERT ON passages BEGIN\n"
    "  INSERT INTO passage_search(rowid,text) VALUES(new.id,new.text); END;",
    "CREATE TRIGGER passages_delete AFTER DELETE ON passages BEGIN\n"
    "  INSERT INTO passage_search(passage_search,rowid,text) VALUES('delete',old.id,old.text); END;",
    "CREATE TRIGGER passages_update AFTER UPDATE ON passages BEGIN\n"
    "  INSERT INTO passage_search(passage_search,rowid,text) VALUES('delete',old.id,old.text);\n"
    "  INSERT INTO passage_search(rowid,text) VALUES(new.id,new.text); END;",
    "INSERT INTO passage_search(passage_search) VALUES('rebuild');",
    "CREATE INDEX files_filename ON files(lower(filename),id);",
    "CREATE VIRTUAL TABLE names USING fts5(filename,path,content='files',content_rowid='id',tokenize='trigram');",
    "CREATE TRIGGER files_names_insert AFTER INSERT ON files BEGIN\n"
    "  INSERT INTO names(rowid,filename,path) VALUES(new.id,new.filename,new.path); END;",
    "CREATE TRIGGER files_names_delete AFTER DELETE ON files BEGIN\n"
    "  INSERT INTO names(names,rowid,filename,path) VALUES('delete',old.id,old.filename,old.path); END;",
    "CREATE TRIGGER files_names_update AFTER UPDATE ON files BEGIN\n"
    "  INSERT INTO names(names,rowid,filename,path) VALUES('delete',old.id,old.filename,old.path);\n"
    "  INSERT INTO names(rowid,filename,path) VALUES(new.id,new.filename,new.path); END;",
    "INSERT INTO names(names) VALUES('rebuild');",
    "PRAGMA user_version=5;",
};

// Adds `content_search` and fills it from the rows with non-empty content.
inline constexpr std::array<std::string_view, 6> kVersion6Script = {
    "CREATE VIRTUAL TABLE content_search USING fts5(content,\n"
    "  content='files',content_rowid='id',tokenize='unicode61');",
    "CREATE TRIGGER files_content_insert AFTER INSERT ON files WHEN new.content!='' BEGIN\n"
    "  INSERT INTO content_search(rowid,content) VALUES(new.id,new.content); END;",
    "CREATE TRIGGER files_content_delete AFTER DELETE ON files WHEN old.content!='' BEGIN\n"
    "  INSERT INTO content_search(content_search,rowid,content) VALUES('delete',old.id,old.content); END;",
    "CREATE TRIGGER files_content_update AFTER UPDATE ON files BEGIN\n"
    "  INSERT INTO content_search(content_search,rowid,content)\n"
    "  SELECT 'delete',old.id,old.content WHERE old.content!='';\n"
    "  INSERT INTO content_search(rowid,content) SELECT new.id,new.content WHERE new.content!=''; END;",
    "INSERT INTO content_search(rowid,content) SELECT id,content FROM files WHERE content!='';",
    "PRAGMA user_version=6;",
};

// Trigram statistics; the state row starts dirty.
inline constexpr std::array<std::string_view, 9> kVersion9Script = {
    "CREATE VIRTUAL TABLE IF NOT EXISTS names_vocab USING fts5vocab(names,'row');",
    "CREATE TABLE IF NOT EXISTS name_frequencies(term TEXT PRIMARY KEY, doc INTEGER NOT NULL);",
    "CREATE INDEX IF NOT EXISTS name_frequencies_popularity ON name_frequencies(doc DESC);",
    "CREATE TABLE IF NOT EXISTS name_statistics_state(singleton INTEGER PRIMARY KEY CHECK(singleton=1), dirty INTEGER NOT NULL);",
    "INSERT OR IGNORE INTO name_statistics_state VALUES(1,1);",
    "CREATE TRIGGER IF NOT EXISTS files_statistics_insert AFTER INSERT ON files BEGIN\n"
    "  UPDATE name_statistics_state SET dirty=1 WHERE singleton=1; END;",
    "CREATE TRIGGER IF NOT EXISTS files_statistics_delete AFTER DELETE ON files BEGIN\n"
    "  UPDATE name_statistics_state SET dirty=1 WHERE singleton=1; END;",
    "CREATE TRIGGER IF NOT EXISTS files_statistics_update AFTER UPDATE OF filename,path ON files\n"
    "  WHEN new.filename!=old.filename OR new.path!=old.path BEGIN\n"
    "  UPDATE name_statistics_state SET dirty=1 WHERE singleton=1; END;",
    "PRAGMA user_version=9;",
};

// Extension index, media metadata and its tag index.
inline constexpr std::array<std::string_view, 9> kVersion10Script = {
    "CREATE INDEX IF NOT EXISTS files_extension ON files(extension,id);",
    "CREATE TABLE IF NOT EXISTS media_metadata(path TEXT PRIMARY KEY, file_id INTEGER NOT NULL UNIQUE, tags TEXT NOT NULL,duration_ms INTEGER NOT NULL);",
    "CREATE VIRTUAL TABLE IF NOT EXISTS media_tags USING fts5(tags,content='media_metadata',content_rowid='file_id');",
    "CREATE TRIGGER IF NOT EXISTS media_metadata_insert AFTER INSERT ON media_metadata BEGIN INSERT INTO media_tags(rowid,tags) VALUES(new.file_id,new.tags); END;",
    "CREATE TRIGGER IF NOT EXISTS media_metadata_delete AFTER DELETE ON media_metadata BEGIN INSERT INTO media_tags(media_tags,rowid,tags) VALUES('delete',old.file_id,old.tags); END;",
    "CREATE TRIGGER IF NOT EXISTS media_metadata_update AFTER UPDATE ON media_metadata BEGIN INSERT INTO media_tags(media_tags,rowid,tags) VALUES('delete',old.file_id,old.tags); INSERT INTO media_tags(rowid,tags) VALUES(new.file_id,new.tags); END;",
    "CREATE TRIGGER IF NOT EXISTS files_media_delete AFTER DELETE ON files BEGIN DELETE FROM media_metadata WHERE path=old.path; END;",
    "CREATE TRIGGER IF NOT EXISTS files_media_update AFTER UPDATE ON files WHEN new.path!=old.path OR new.size!=old.size OR new.mtime!=old.mtime BEGIN DELETE FROM media_metadata WHERE path=old.path; END;",
    "PRAGMA user_version=10;",
};

// Followed by the code-file condition: code files are cut differently since
// version 11, so they must look changed to the next reconciliation.
inline constexpr std::string_view kResetCodeFileMtimesPrefix = "UPDATE files AS f SET mtime=-1 WHERE ";

// kBaseScript does not list this column, so a new file needs this statement as well. It fails if
// the column is there already, which kFilesHasExtractedSha256 can tell beforehand. Older rows read
// NULL.
inline constexpr std::string_view kAddExtractedSha256 = "ALTER TABLE files ADD COLUMN extracted_sha256 TEXT";
// Comes after kAddExtractedSha256 on a file lacking both: ALTER TABLE appends, and the tests
// expect this column last. The default is required for an added NOT NULL column and gives older
// rows 0.
inline constexpr std::string_view kAddChangeRevision =
    "ALTER TABLE files ADD COLUMN change_revision INTEGER NOT NULL DEFAULT 0";
inline constexpr std::string_view kSetCurrentVersion = "PRAGMA user_version=13;";

// Yields one row with a signed number: 0 for a database where it was never set, and negative
// values as they are.
inline constexpr std::string_view kReadUserVersion = "PRAGMA user_version";
// The mode is stored in the file and outlasts the connection. SQLite cannot switch to WAL inside a
// transaction, so this has to run outside the upgrade's BEGIN IMMEDIATE. An in-memory database
// keeps the mode "memory".
inline constexpr std::string_view kEnableWal = "PRAGMA journal_mode=WAL;";
// Takes the write lock at once instead of at the first write. A version read under the lock cannot
// change before the commit; a plain BEGIN that read first might find its snapshot outdated when it
// came to write.
inline constexpr std::string_view kBeginImmediate = "BEGIN IMMEDIATE";
inline constexpr std::string_view kFilesHasExtractedSha256 =
    "SELECT EXISTS(SELECT 1 FROM pragma_table_info('files') WHERE name='extracted_sha256')";
// A separate question from the one above, because a version-12 file has extracted_sha256 but not
// change_revision and must gain only the latter.
inline constexpr std::string_view kFilesHasChangeRevision =
    "SELECT EXISTS(SELECT 1 FROM pragma_table_info('files') WHERE name='change_revision')";

}  // namespace trovex::schema
