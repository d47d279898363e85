/*
 * Answers small questions about indexed files and passages through cached statements on an index
 * connection. Most functions bind their arguments, step once and read typed columns, so a stored
 * value of an unexpected type is an error and not a guess. Reading an excerpt goes further and
 * compares the file on disk with the index before any passage text is returned. Writing media
 * metadata is the one operation that changes the database; it opens its own transaction, so it
 * must not be called inside another one.
 */
#include "trovex-core/reconcile/lookups.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "base/platform/fs.h"
#include "base/numeric.h"
#include "base/text.h"
#include "trovex-core/reconcile/column_values.h"
#include "trovex-core/reconcile/document_source.h"
#include "trovex-core/reconcile/file_metadata.h"

namespace trovex {

namespace {

constexpr std::string_view kIsIndexed = "SELECT EXISTS(SELECT 1 FROM files WHERE path=?1)";
// Pages are keyed by rowid and not by offset: passing the last passage_id of one page as the next
// `after` continues there, even if earlier rows have been deleted meanwhile.
constexpr std::string_view kPassagesAfter =
    "SELECT p.rowid,f.path,f.filename,p.text,p.kind,p.number\n"
    "            FROM passages p JOIN files f ON f.path=p.file_path WHERE p.rowid>?1 ORDER BY p.rowid LIMIT ?2";
// Rows with a negative size or time are treated as having no identity. The filter also keeps the
// unsigned read of size from failing on such rows.
constexpr std::string_view kFileIdentity = "SELECT size,mtime FROM files WHERE path=?1 AND size>=0 AND mtime>=0";
// substr counts characters, not bytes, when applied to text. The size and time in the WHERE clause
// tie the passage to the file state just checked, and the lowest id wins if several passages share
// a location.
constexpr std::string_view kExcerpt =
    "SELECT p.id,f.path,f.filename,substr(p.text,1,?6),p.kind,p.number\n"
    "                 FROM passages p JOIN files f ON f.path=p.file_path\n"
    "                 WHERE f.path=?1 AND p.kind=?2 AND p.number=?3\n"
    "                   AND f.size=?4 AND f.mtime=?5 ORDER BY p.id LIMIT 1";
constexpr std::string_view kExtractedSha256 = "SELECT extracted_sha256 FROM files WHERE path=?1";
constexpr std::string_view kChangeRevision =
    "SELECT change_revision FROM files WHERE path=?1 AND size=?2 AND mtime=?3";
constexpr std::string_view kMediaFileRow =
    "SELECT id FROM files WHERE path=?1 AND size=?2 AND mtime=?3 AND change_revision=?4";
// A second write for the same path replaces the tags and duration instead of failing on the
// duplicate.
constexpr std::string_view kUpsertMedia =
    "INSERT INTO media_metadata(path,file_id,tags,duration_ms) VALUES(?1,?2,?3,?4) ON CONFLICT(path) DO UPDATE "
    "SET tags=excluded.tags,duration_ms=excluded.duration_ms";
// count(x) skips NULL, and NULLIF turns empty content into NULL: three rows holding 'a', '' and
// NULL give 3 and 1.
constexpr std::string_view kCountFiles = "SELECT count(*), count(NULLIF(content, '')) FROM files";

std::unexpected<Error> too_large() { return fail(std::string(kNumberTooLarge)); }

// Expects an open transaction and commits it on success. On every error it returns with the
// transaction left to the caller, which rolls it back.
Status write_media_row(sql::Connection& connection, std::string_view path, std::string_view tags,
                       std::uint32_t duration_ms, std::uint64_t size, std::int64_t mtime,
                       std::int64_t change_revision) {
  const std::int64_t stored_size = TROVEX_TRY(to_int64(size));
  std::int64_t file_id = 0;
  {
    // The lookup statement lives only in this block, so its handle is gone before the upsert and
    // the COMMIT run.
    auto find = TROVEX_TRY(connection.cached(kMediaFileRow));
    TROVEX_TRY(find->bind_all(path, stored_size, mtime, change_revision));
    // No match means that the path, size, time or revision differs from what the caller saw, so
    // tags taken from an older state are not stored.
    if (!TROVEX_TRY(find->step())) return fail("Media metadata file changed since indexing");
    file_id = TROVEX_TRY(sql::column_integer(*find, 0));
  }
  auto upsert = TROVEX_TRY(connection.cached(kUpsertMedia));
  TROVEX_TRY(upsert->bind_all(path, file_id, tags, static_cast<std::int64_t>(duration_ms)));
  TROVEX_TRY(upsert->run());
  return connection.execute("COMMIT");
}

}  // namespace

Result<bool> is_path_indexed(IndexHandle& index, std::string_view path) {
  auto statement = TROVEX_TRY(index.connection.cached(kIsIndexed));
  TROVEX_TRY(statement->bind(1, path));
  if (!TROVEX_TRY(statement->step())) return false;
  return TROVEX_TRY(sql::column_integer(*statement, 0)) != 0;
}

Result<std::vector<IndexedPassage>> list_passages_after(IndexHandle& index, std::int64_t after, std::uint64_t page) {
  auto statement = TROVEX_TRY(index.connection.cached(kPassagesAfter));
  // The clamp comes before the cast: a huge page would otherwise turn negative, which SQLite takes
  // as no limit. A page of 0 gives an empty list.
  TROVEX_TRY(statement->bind_all(after, static_cast<std::int64_t>(std::min(page, kMaxPassagePage))));
  std::vector<IndexedPassage> passages;
  // An error in any row discards the passages collected so far; the caller gets a full page or the
  // error.
  while (TROVEX_TRY(statement->step())) {
    passages.push_back(IndexedPassage{
        TROVEX_TRY(sql::column_integer(*statement, 0)), TROVEX_TRY(sql::column_string(*statement, 1)),
        TROVEX_TRY(sql::column_string(*statement, 2)), TROVEX_TRY(sql::column_string(*statement, 3)),
        TROVEX_TRY(sql::column_string(*statement, 4)), TROVEX_TRY(sql::column_u32(*statement, 5))});
  }
  return passages;
}

Result<std::optional<FileIdentity>> lookup_file_identity(IndexHandle& index, std::string_view path) {
  auto statement = TROVEX_TRY(index.connection.cached(kFileIdentity));
  TROVEX_TRY(statement->bind(1, path));
  if (!TROVEX_TRY(statement->step())) return std::optional<FileIdentity>();
  return std::optional<FileIdentity>(
      FileIdentity{TROVEX_TRY(sql::column_unsigned(*statement, 0)), TROVEX_TRY(sql::column_integer(*statement, 1))});
}

Result<std::optional<DocumentExcerpt>> read_document_excerpt(IndexHandle& index, std::string_view path,
                                                             const SourceLocation& source, std::uint64_t limit) {
  using Excerpt = std::optional<DocumentExcerpt>;
  const bool known_kind = source.kind == "page" || source.kind == "line" || source.kind == "paragraph";
  // Arguments are checked before the index or the disk is touched. The upper bound also makes the
  // later cast of limit to a signed integer lossless.
  if (!known_kind || limit < 1 || limit > kMaxExcerptChars) return fail("Invalid document source or excerpt limit");
  // This uses the path as given, while the passage query below uses the canonical one. An alias of
  // an indexed file therefore stops here unless the alias itself is stored.
  if (!TROVEX_TRY(is_path_indexed(index, path))) return Excerpt();

  auto canonical = platform::canonicalize(std::filesystem::path(std::string(path)));
  // A file that is gone or cannot be resolved is an absent excerpt, not an error.
  if (!canonical) return Excerpt();
  struct stat st {};
  if (::stat(canonical->c_str(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return Excerpt();
  const RecordedMetadata current = metadata_of(st);
  std::int64_t mtime = 0;
  // Unlike a missing or changed file, a time before 1970 or beyond 64-bit nanoseconds is reported
  // as an error.
  switch (mtime_nanoseconds(current, mtime)) {
    case TimeConversion::kOk: break;
    case TimeConversion::kBeforeEpoch: return fail("second time provided was later than self");
    case TimeConversion::kOutOfRange: return too_large();
  }

  const auto stored_digest = TROVEX_TRY(lookup_extracted_sha256(index, path));
  // Absent both without a row and with a NULL digest: there is nothing to compare the content
  // with.
  if (!stored_digest) return Excerpt();
  auto read = read_document_source(*canonical);
  // The whole file is read and hashed for each excerpt, since a rewrite that keeps size and time
  // would pass a metadata check. Read failures count as a mismatch.
  if (!read || !*read || (*read)->sha256 != *stored_digest) return Excerpt();

  auto statement = TROVEX_TRY(index.connection.cached(kExcerpt));
  TROVEX_TRY(statement->bind_all(path_to_text(*canonical), source.kind, static_cast<std::int64_t>(source.number),
                                 current.size, mtime, static_cast<std::int64_t>(limit)));
  if (!TROVEX_TRY(statement->step())) return Excerpt();
  return Excerpt(DocumentExcerpt{
      TROVEX_TRY(sql::column_integer(*statement, 0)), TROVEX_TRY(sql::column_string(*statement, 1)),
      TROVEX_TRY(sql::column_string(*statement, 2)), TROVEX_TRY(sql::column_string(*statement, 3)),
      TROVEX_TRY(sql::column_string(*statement, 4)), TROVEX_TRY(sql::column_u32(*statement, 5))});
}

Result<std::optional<std::string>> lookup_extracted_sha256(IndexHandle& index, std::string_view path) {
  auto statement = TROVEX_TRY(index.connection.cached(kExtractedSha256));
  TROVEX_TRY(statement->bind(1, path));
  // No row and a row with a NULL digest give the same empty result, so callers cannot tell them
  // apart.
  if (!TROVEX_TRY(statement->step())) return std::optional<std::string>();
  return sql::column_optional_string(*statement, 0);
}

// The revision returned here is what write_media_metadata expects back, so a row whose revision
// moves on in between is refused there.
Result<std::int64_t> read_change_revision(IndexHandle& index, std::string_view path, std::uint64_t size,
                                          std::int64_t mtime) {
  const std::int64_t stored_size = TROVEX_TRY(to_int64(size));
  auto statement = TROVEX_TRY(index.connection.cached(kChangeRevision));
  TROVEX_TRY(statement->bind_all(path, stored_size, mtime));
  if (!TROVEX_TRY(statement->step())) return fail("Media metadata file changed since indexing");
  return sql::column_integer(*statement, 0);
}

Status write_media_metadata(IndexHandle& index, std::string_view path, std::string_view tags,
                            std::uint32_t duration_ms, std::uint64_t size, std::int64_t mtime,
                            std::int64_t change_revision) {
  if (tags.size() > kMaxMediaTagBytes) return fail("Media tags exceed 32 KiB bound");
  sql::Connection& connection = index.connection;
  // A deferred transaction takes no lock until its first statement. From the row lookup on, check
  // and write see one database state; if another connection's write gets in the way, the upsert
  // fails and is rolled back.
  TROVEX_TRY(connection.execute("BEGIN DEFERRED"));
  auto status = write_media_row(connection, path, tags, duration_ms, size, mtime, change_revision);
  // This also covers a COMMIT that failed and left the transaction open, which would make the next
  // BEGIN on this connection fail.
  if (!status) connection.rollback_if_open();
  return status;
}

Result<IndexedFileCounts> count_indexed_files(IndexHandle& index) {
  auto statement = TROVEX_TRY(index.connection.cached(kCountFiles));
  // An aggregate without GROUP BY yields one row even for an empty table, so zero files normally
  // come from the query itself.
  if (!TROVEX_TRY(statement->step())) return IndexedFileCounts{};
  return IndexedFileCounts{TROVEX_TRY(sql::column_unsigned(*statement, 0)),
                           TROVEX_TRY(sql::column_unsigned(*statement, 1))};
}

}  // namespace trovex
