/*
 * Opens an index for hybrid search and reports on its semantic side. Opening runs the lexical
 * open, then the semantic store on the same path, and settles the fingerprint of the resulting
 * service. Statistics take a separate route: a read-only connection and one deferred transaction,
 * inside which small query helpers feed read_statistics, so the figures belong to one snapshot. An
 * index without usable semantic tables still yields statistics, with its units counted as pending.
 */
#include "trovex-service/semantic_open.h"

#include "base/text.h"
#include "trovex-assets/pins/model_pins.h"
#include "trovex-core/reconcile/column_values.h"
#include "trovex-semantic/gemma.h"

namespace trovex {

namespace {

constexpr int kStatisticsBusyTimeoutMs = 5000;

// Asking sqlite_master first lets a purely lexical index be recognised without a failing query.
// The presence of semantic_meta stands for the whole semantic schema.
constexpr std::string_view kHasSemanticTables =
    "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name='semantic_meta')";
constexpr std::string_view kUnitsWithoutMedia = "SELECT count(*) FROM passages";
// Adds one unit for each media file to the passage count: 120 passages and 8 files with a listed
// extension give 128.
constexpr std::string_view kUnitsWithMedia =
    "SELECT (SELECT count(*) FROM passages)+(SELECT count(*) FROM files WHERE extension IN "
    "('png','jpg','jpeg','webp','bmp','mp4','mkv','mov','avi','webm','m4v','mpeg','mpg','mp3','flac','wav','m4a',"
    "'ogg','opus','aac','aiff','aif'))";
constexpr std::string_view kSchemaVersion = "SELECT schema_version FROM semantic_meta WHERE singleton=1";
// The LEFT JOIN keeps the metadata row when no generation is active, with nulls in the `g`
// columns. The CASE yields a revision only for a generation that has a stored graph and 768
// dimensions, so a null third column means there is no usable graph.
constexpr std::string_view kActiveGeneration =
    "SELECT g.id,g.fingerprint,CASE WHEN g.ann_blob IS NOT NULL AND g.dimensions=768 THEN g.corpus_revision END,"
    "m.corpus_revision,g.dimensions FROM semantic_meta m LEFT JOIN semantic_generations g ON "
    "g.id=m.active_generation WHERE m.singleton=1";
constexpr std::string_view kChunkCount = "SELECT count(*) FROM semantic_chunks WHERE generation=?1";
// The limit repeats kMaxListedMediaErrors as a literal, so the two have to be changed together.
constexpr std::string_view kMediaErrors =
    "SELECT path,message FROM semantic_media_errors WHERE generation=?1 ORDER BY path LIMIT 1000";

// Versions up to this one have no generations worth reporting.
constexpr std::int64_t kLastUnusableSchemaVersion = 5;

// The optional fields are all empty when no generation is active; meta_revision comes from the
// metadata row itself and is required.
struct ActiveGenerationRow {
  std::optional<std::int64_t> id;
  std::optional<std::string> fingerprint;
  std::optional<std::int64_t> ann_revision;
  std::int64_t meta_revision = 0;
  std::optional<std::int64_t> dimensions;
};

std::optional<std::int64_t> optional_integer(sql::Statement& statement, int column) {
  if (statement.is_null(column)) return std::nullopt;
  return statement.column_int64(column);
}

// `bind` is separate from `generation` because an empty generation can be bound on purpose:
// read_statistics does so when none is active. Queries without a parameter leave both at their
// defaults.
Result<std::int64_t> query_count(sql::Connection& connection, std::string_view sql,
                                 std::optional<std::int64_t> generation = std::nullopt, bool bind = false) {
  auto statement = TROVEX_TRY(connection.prepare(sql));
  if (bind) TROVEX_TRY(statement.bind(1, generation));
  if (!TROVEX_TRY(statement.step())) return fail("Count query returned no row");
  return sql::column_integer(statement, 0);
}

Result<ActiveGenerationRow> query_active_generation(sql::Connection& connection) {
  auto statement = TROVEX_TRY(connection.prepare(kActiveGeneration));
  if (!TROVEX_TRY(statement.step())) return fail("Semantic metadata row is missing");
  ActiveGenerationRow row;
  row.id = optional_integer(statement, 0);
  row.fingerprint = TROVEX_TRY(sql::column_optional_string(statement, 1));
  row.ann_revision = optional_integer(statement, 2);
  row.meta_revision = TROVEX_TRY(sql::column_integer(statement, 3));
  row.dimensions = optional_integer(statement, 4);
  return row;
}

Result<std::vector<std::pair<std::string, std::string>>> list_semantic_media_errors(
    sql::Connection& connection, std::optional<std::int64_t> generation) {
  auto statement = TROVEX_TRY(connection.prepare(kMediaErrors));
  TROVEX_TRY(statement.bind(1, generation));
  std::vector<std::pair<std::string, std::string>> errors;
  while (TROVEX_TRY(statement.step())) {
    errors.emplace_back(TROVEX_TRY(sql::column_string(statement, 0)), TROVEX_TRY(sql::column_string(statement, 1)));
  }
  return errors;
}

// The defaults of IndexStatistics already say stale, incompatible and lacking media, so just the
// unit count and the caller's choice are filled in.
IndexStatistics without_semantic_side(std::int64_t units, bool include_media) {
  IndexStatistics statistics;
  statistics.pending_units = units;
  statistics.include_media = include_media;
  return statistics;
}

// Runs several queries that must agree with each other, so the caller has to hold a read
// transaction around it.
Result<IndexStatistics> read_statistics(sql::Connection& connection, bool include_media) {
  const bool has_tables = TROVEX_TRY(query_count(connection, kHasSemanticTables)) != 0;
  // Counted before the table check because both early returns below report these units as pending.
  const std::int64_t units =
      TROVEX_TRY(query_count(connection, include_media ? kUnitsWithMedia : kUnitsWithoutMedia));
  if (!has_tables) return without_semantic_side(units, include_media);

  std::int64_t version = 0;
  {
    auto statement = TROVEX_TRY(connection.prepare(kSchemaVersion));
    if (!TROVEX_TRY(statement.step())) return fail("Semantic schema version row is missing");
    version = TROVEX_TRY(sql::column_integer(statement, 0));
  }
  // The connection is read-only, so an old schema cannot be upgraded here. It is reported like an
  // index without a semantic side, while a newer schema is an error because its layout is unknown.
  if (version <= kLastUnusableSchemaVersion) return without_semantic_side(units, include_media);
  if (version > kSemanticSchemaVersion) return failf("Unsupported semantic schema version {}", version);

  const ActiveGenerationRow row = TROVEX_TRY(query_active_generation(connection));
  IndexStatistics statistics;
  statistics.include_media = include_media;
  statistics.active_generation = row.id;
  statistics.generation_fingerprint = row.fingerprint;
  statistics.chunk_count = TROVEX_TRY(query_count(connection, kChunkCount, row.id, true));
  statistics.media_errors = TROVEX_TRY(list_semantic_media_errors(connection, row.id));

  const std::string expected = format_generation_fingerprint(embedder_identity(builtin_model_pins()));
  // Comparing an empty `dimensions` with a number gives false, so a missing generation ends as
  // incompatible, and the fingerprint is dereferenced only after it is known to exist.
  const FingerprintMatch match = row.dimensions == static_cast<std::int64_t>(kEmbeddingDimensions) && row.fingerprint
                                     ? classify_generation_fingerprint(expected, *row.fingerprint)
                                     : FingerprintMatch::kIncompatible;
  // A matching fingerprint is not enough: without a usable graph the generation counts as
  // incompatible. `lacks_media` follows `match` instead, so it still describes what the
  // fingerprint says when the graph is absent.
  statistics.compatibility = row.ann_revision ? match : FingerprintMatch::kIncompatible;
  statistics.lacks_media = match != FingerprintMatch::kCompatibleWithMedia;
  // With media wanted, the fingerprint must equal the expected one exactly; without media, each
  // compatible class will do.
  const bool fits = include_media ? row.fingerprint && *row.fingerprint == expected
                                  : statistics.compatibility != FingerprintMatch::kIncompatible;
  // The graph must also be as new as the corpus. A generation at revision 41 with the metadata at
  // 42 is stale, and all units count as pending, not just those that changed.
  statistics.stale = !(fits && row.ann_revision && *row.ann_revision == row.meta_revision);
  statistics.pending_units = statistics.stale ? units : 0;
  return statistics;
}

}  // namespace

// The order of the two opens matters: the store's schema creates triggers on `files`, and SQLite
// refuses a trigger on a table that does not exist.
Result<HybridSearchService> open_semantic_search_database(const std::filesystem::path& path,
                                                          std::unique_ptr<EmbeddingProvider> provider) {
  // Every early return drops `provider`, which ends its worker.
  IndexHandle index = TROVEX_TRY(open_search_database(path));
  // The path as given: the store canonicalises it for its lock path itself.
  SemanticStore store = TROVEX_TRY(open_semantic_store(path, kEmbeddingDimensions));
  const std::string expected = format_generation_fingerprint(embedder_identity(builtin_model_pins()));
  const std::optional<std::string> stored = TROVEX_TRY(read_active_generation_fingerprint(store));
  // A matching stored fingerprint is used in its stored form, which may differ from the expected
  // text. With no active generation, or a mismatch, the expected one is taken and the open still
  // succeeds.
  std::string fingerprint = stored && fingerprint_matches(expected, *stored) ? *stored : expected;
  HybridSearchService service;
  service.index = std::move(index);
  service.store = std::move(store);
  service.fingerprint = std::move(fingerprint);
  service.provider = std::move(provider);
  return service;
}

Result<HybridSearchService> open_search_database_with_runtime(const std::filesystem::path& path,
                                                              const std::filesystem::path& model_dir,
                                                              const std::filesystem::path& worker,
                                                              unsigned cpu_threads) {
  std::unique_ptr<EmbeddingProvider> runtime =
      TROVEX_TRY(start_embedding_runtime(model_dir, worker, cpu_threads, /*query_role=*/true));
  return open_semantic_search_database(path, std::move(runtime));
}

Result<IndexStatistics> read_index_statistics(const std::filesystem::path& path, bool include_media) {
  // The library reads a name beginning with "file:" as a URI whatever the
  // flags; a name that starts with a directory never is one.
  const std::filesystem::path name = path.is_relative() ? std::filesystem::path(".") / path : path;
  // Read-only mode also keeps SQLite from creating a database when the file does not exist.
  sql::Connection connection =
      TROVEX_TRY(sql::Connection::open(name.native(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX));
  TROVEX_TRY(connection.set_busy_timeout(kStatisticsBusyTimeoutMs));
  TROVEX_TRY(connection.execute("BEGIN DEFERRED"));
  // Kept as a Result instead of being unwrapped, so that the rollback below also runs when a query
  // failed.
  Result<IndexStatistics> statistics = read_statistics(connection, include_media);
  // Nothing was written; the transaction ends the same way in every outcome.
  connection.rollback_if_open();
  return statistics;
}

}  // namespace trovex
