/*
 * Gives a task the chunks of an already finished task with the same source hash, so its source
 * need not be embedded again. A verify function first checks the task against the current source,
 * then asks the admission step for a donor, walks the donor's chunks in ordinal order and, if they
 * hold up, copies them under the task. Having no donor is a normal outcome with `reused` false,
 * while a donor that fails a check is an error. The staging table is temporary and belongs to the
 * store's connection, so verification, staging and insertion must use that same connection.
 */
#include "trovex-service/store/donor.h"

#include <array>
#include <bit>
#include <cmath>
#include <vector>

#include "base/numeric.h"
#include "base/sha256.h"
#include "base/text.h"
#include "trovex-core/reconcile/column_values.h"
#include "trovex-service/fingerprint.h"
#include "trovex-service/store/tasks.h"

namespace trovex {

namespace {

// The destination and, when another one, the active generation.
constexpr std::string_view kCandidateGenerations =
    "SELECT g.id,g.fingerprint,g.dimensions,d.fingerprint,d.dimensions FROM semantic_generations d "
    "JOIN semantic_generations g ON (g.id=d.id OR g.id=(SELECT active_generation FROM semantic_meta "
    "WHERE singleton=1)) WHERE d.id=?1";
// Done tasks whose recorded count matches their labelled chunks; the
// destination's own first, then the newest generation.
constexpr std::string_view kDonorTask =
    "SELECT t.generation,t.task_key,t.expected_chunks FROM semantic_tasks t "
    "JOIN semantic_generations g ON g.id=t.generation JOIN semantic_generations d ON d.id=?1 "
    "WHERE t.source_hash=?2 AND t.title_hash=?3 AND t.policy=?4 AND t.source_type=?5 "
    "AND t.state='done' AND t.expected_chunks IS NOT NULL "
    "AND (g.fingerprint=d.fingerprint OR (?5='text' AND t.generation IN (?6,?7))) "
    "AND g.dimensions=d.dimensions "
    "AND t.expected_chunks=(SELECT count(*) FROM semantic_chunks c WHERE c.generation=t.generation "
    "AND c.task_key=t.task_key) "
    "ORDER BY t.generation=?1 DESC,t.generation DESC,t.task_key LIMIT 1";
// check_text_chunk reads these columns by position, 0 to 6, so the list and that function must
// change together. The ordering matters too: the walk compares each ordinal with a running count.
constexpr std::string_view kTextChunks =
    "SELECT start_byte,end_byte,snippet,vector,source_type,ordinal,content_hash FROM semantic_chunks "
    "WHERE generation=?1 AND task_key=?2 ORDER BY ordinal";
// Positions differ from the text query: here the vector is column 0 and the ordinal column 2, as
// check_media_chunk expects. Byte range and snippet are left out because media chunks are not
// compared with any text.
constexpr std::string_view kMediaChunks =
    "SELECT vector,source_type,ordinal,content_hash FROM semantic_chunks WHERE generation=?1 AND task_key=?2 "
    "ORDER BY ordinal";

// The NULL test is needed because `task_key!=?2` yields NULL, not true, for a row without a key;
// such rows would otherwise escape the chunk budget.
constexpr std::string_view kCountOtherChunks =
    "SELECT count(*) FROM semantic_chunks WHERE generation=?1 AND (task_key IS NULL OR task_key!=?2)";
// `WHERE 0` copies the column layout without any rows, which is what lets the `SELECT *` of the
// staging step line up. The table outlives a transaction on its connection, so the DELETE clears
// whatever an earlier copy left there.
constexpr std::array<std::string_view, 2> kReuseTable = {
    "CREATE TEMP TABLE IF NOT EXISTS semantic_reuse_chunks AS SELECT * FROM main.semantic_chunks WHERE 0",
    "DELETE FROM temp.semantic_reuse_chunks",
};
constexpr std::string_view kStageDonor =
    "INSERT INTO temp.semantic_reuse_chunks SELECT * FROM main.semantic_chunks WHERE generation=?1 AND task_key=?2";
constexpr std::string_view kDeleteDestination = "DELETE FROM main.semantic_chunks WHERE generation=?1 AND task_key=?2";
// Overrides are bound as NULL when absent; the copies take the path's
// current change revision.
constexpr std::string_view kInsertCopies =
    "INSERT INTO main.semantic_chunks(generation,passage_id,ordinal,path,kind,number,content_hash,start_byte,"
    "end_byte,snippet,vector,source_type,file_size,file_mtime,task_key,file_change_revision) "
    "SELECT ?1,?2,r.ordinal,?3,coalesce(?4,r.kind),coalesce(?5,r.number),r.content_hash,r.start_byte,r.end_byte,"
    "r.snippet,r.vector,r.source_type,coalesce(?6,r.file_size),coalesce(?7,r.file_mtime),?8,"
    "coalesce((SELECT f.change_revision FROM main.files f WHERE f.path=?3),r.file_change_revision) "
    "FROM temp.semantic_reuse_chunks r ORDER BY r.ordinal";
// Releases the staged snippets and vectors once copied, instead of holding them until the next
// reuse on this connection.
constexpr std::string_view kEmptyReuseTable = "DELETE FROM temp.semantic_reuse_chunks";

// Allowed distance of a vector's length, not of its squared length, from 1. A sum of squares of
// 1.001 gives a length near 1.0005 and passes; 1.01 gives about 1.005 and fails.
constexpr double kNormTolerance = 0.001;

// UTF-8 continuation bytes have the form 10xxxxxx, so a position is a boundary unless it points at
// one. In a text holding just the bytes C3 A9, positions 0 and 2 are boundaries and 1 is not. The
// end is tested first to avoid reading past the text; the caller must already have ruled out
// larger positions.
bool is_char_boundary(std::string_view text, std::size_t position) {
  return position == text.size() || (static_cast<unsigned char>(text[position]) & 0xC0) != 0x80;
}

Status check_vector(std::string_view blob, std::uint64_t dimensions) {
  // Four bytes per dimension: 768 dimensions need exactly 3072 bytes. The loop below relies on
  // this, as it reads whole groups of four without further bounds checks.
  if (blob.size() != dimensions * 4) return fail("Corrupt reusable vector length");
  float squares = 0.0F;
  for (std::size_t offset = 0; offset < blob.size(); offset += 4) {
    // Bytes are assembled as little-endian whatever the host's order: 00 00 80 3F becomes
    // 0x3F800000, which is 1.0. Going through `unsigned char` keeps bytes from 0x80 up from being
    // sign-extended into the higher bits.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(blob[offset + i])); };
    const float value = std::bit_cast<float>(byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24);
    if (!std::isfinite(value)) return fail("Corrupt reusable vector value");
    squares += value * value;
  }
  // Finite values can still overflow when squared and summed, hence the second finiteness test. An
  // all-zero vector has length 0 and is refused here.
  if (!std::isfinite(squares) || !(std::abs(std::sqrt(squares) - 1.0F) < kNormTolerance)) {
    return fail("Reusable vector is not normalized");
  }
  return {};
}

// Accepts a chunk if its stored byte range, applied to the current text, yields exactly its stored
// snippet. An empty range with an empty snippet passes.
Status check_text_chunk(const sql::Statement& row, std::int64_t ordinal, const SourceTask& task,
                        std::string_view text, std::uint64_t dimensions) {
  const std::int64_t start = TROVEX_TRY(sql::column_integer(row, 0));
  const std::int64_t end = TROVEX_TRY(sql::column_integer(row, 1));
  const std::string_view snippet = row.column_text(2);
  const auto length = static_cast<std::int64_t>(text.size());
  // The order of these tests matters: the range is proven to lie within the text before the
  // boundary checks index it and before `substr`, which throws when the start is past the end.
  if (start < 0 || start > end || end > length || !is_char_boundary(text, static_cast<std::size_t>(start)) ||
      !is_char_boundary(text, static_cast<std::size_t>(end)) ||
      text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)) != snippet) {
    return fail("Reusable text range differs from current source");
  }
  // `content_hash` is compared with the hash of the whole source, not of the snippet, so chunks of
  // one source share the same value.
  if (row.column_text(4) != kTextSource || TROVEX_TRY(sql::column_integer(row, 5)) != ordinal ||
      row.column_text(6) != task.source_hash) {
    return fail("Corrupt completed text source membership");
  }
  return check_vector(row.column_blob(3), dimensions);
}

// A media task has one source type, while its chunks carry the finer image, audio or video; any of
// the three is accepted.
Status check_media_chunk(const sql::Statement& row, std::int64_t ordinal, const SourceTask& task,
                         std::uint64_t dimensions) {
  const std::string_view type = row.column_text(1);
  if ((type != "image" && type != "audio" && type != "video") || TROVEX_TRY(sql::column_integer(row, 2)) != ordinal ||
      row.column_text(3) != task.source_hash) {
    return fail("Corrupt completed media source membership");
  }
  return check_vector(row.column_blob(0), dimensions);
}

// Walks the donor's chunks in one ordered pass, checking each; returns how
// many there were.
template <class Check>
Result<std::int64_t> check_donor_chunks(sql::Connection& connection, std::string_view query, const DonorTask& donor,
                                        Check&& check) {
  // Ordinals must run 0, 1, 2 without gaps or repeats: rows numbered 0 and 2 fail at the second,
  // where 1 is expected. A donor without rows gives 0, which is valid if its task recorded zero
  // chunks.
  auto rows = TROVEX_TRY(connection.cached(query));
  TROVEX_TRY(rows->bind_all(donor.generation, donor.task_key));
  std::int64_t ordinal = 0;
  while (TROVEX_TRY(rows->step())) {
    TROVEX_TRY(check(*rows, ordinal));
    ++ordinal;
  }
  return ordinal;
}

// Adds the budget limit to the admission, so an oversized donor is refused before its rows are
// walked. It is reported as an error, not as a missing donor.
Result<std::optional<DonorTask>> admit_for_reuse(SemanticStore& store, std::int64_t destination,
                                                 const SourceTask& task) {
  auto donor = TROVEX_TRY(admit_donor_generation(store, destination, task));
  if (donor && donor->expected_chunks > static_cast<std::int64_t>(kSemanticChunkBudget)) {
    return fail("Reusable source exceeds chunk budget");
  }
  return donor;
}

}  // namespace

// Works in two steps: it first decides which of the destination and the active generation are
// compatible, then looks for one finished task. The source's current content is not examined here;
// the verify functions do that.
Result<std::optional<DonorTask>> admit_donor_generation(SemanticStore& store, std::int64_t destination,
                                                        const SourceTask& task) {
  sql::Connection& connection = store.connection;
  std::vector<std::int64_t> admitted;
  {
    auto rows = TROVEX_TRY(connection.cached(kCandidateGenerations));
    TROVEX_TRY(rows->bind(1, destination));
    while (TROVEX_TRY(rows->step())) {
      const std::int64_t id = TROVEX_TRY(sql::column_integer(*rows, 0));
      const std::string_view fingerprint = rows->column_text(1);
      const std::int64_t dimensions = TROVEX_TRY(sql::column_integer(*rows, 2));
      const std::string_view destination_fingerprint = rows->column_text(3);
      const std::int64_t destination_dimensions = TROVEX_TRY(sql::column_integer(*rows, 4));
      if (dimensions != destination_dimensions) continue;
      // A text task may also take chunks from a compatible variant of the
      // same base fingerprint.
      const bool compatible_text = task.source_type == kTextSource &&
                                   strip_fingerprint_variant(destination_fingerprint) == task.policy &&
                                   fingerprint_matches(task.policy, destination_fingerprint) &&
                                   fingerprint_matches(task.policy, fingerprint);
      if (fingerprint == destination_fingerprint || compatible_text) admitted.push_back(id);
    }
  }
  // The task query has room for two generation ids, bound from the front and back of the list, so
  // a third would go unnoticed.
  if (admitted.size() > kMaxDonorGenerations) return fail("Donor generation admission exceeds resource budget");
  // The destination always matches itself, so an empty list means that no generation with the
  // destination's id exists.
  if (admitted.empty()) return std::optional<DonorTask>();

  auto select = TROVEX_TRY(connection.cached(kDonorTask));
  // With a single admitted generation, front and back are the same id, which is harmless in the IN
  // list. These ids limit just the compatible-variant branch for text; a generation whose
  // fingerprint equals the destination's can donate without being listed.
  TROVEX_TRY(select->bind_all(destination, task.source_hash, task.title_hash, task.policy, task.source_type,
                              admitted.front(), admitted.back()));
  if (!TROVEX_TRY(select->step())) return std::optional<DonorTask>();
  return std::optional<DonorTask>(DonorTask{
      .generation = TROVEX_TRY(sql::column_integer(*select, 0)),
      .task_key = TROVEX_TRY(sql::column_string(*select, 1)),
      .expected_chunks = TROVEX_TRY(sql::column_integer(*select, 2)),
  });
}

Result<ReuseOutcome> verify_reusable_text_task(SemanticStore& store, std::int64_t destination,
                                               const SourceTask& task, const IndexedPassage& passage) {
  if (task.source_type != kTextSource || task.passage_id != passage.passage_id || task.path != passage.path) {
    return fail("Text task mapping differs from current source");
  }
  // Hashing the actual text ties `source_hash` to the current bytes. The donor lookup and the
  // chunk checks then rely on that hash.
  if (sha256_hex(passage.text) != task.source_hash) return fail("Text task hash differs from source bytes");
  const auto donor = TROVEX_TRY(admit_for_reuse(store, destination, task));
  if (!donor) return ReuseOutcome{};
  const std::int64_t rows = TROVEX_TRY(check_donor_chunks(
      store.connection, kTextChunks, *donor, [&](const sql::Statement& row, std::int64_t ordinal) {
        return check_text_chunk(row, ordinal, task, passage.text, store.dimensions);
      }));
  if (rows != donor->expected_chunks) return fail("Reusable text completion count differs");
  const auto chunks = static_cast<std::uint64_t>(donor->expected_chunks);
  // Kind and number come from the current passage, since the same content may now sit elsewhere.
  // With no file override, the copies keep the donor's size and modification time.
  TROVEX_TRY(copy_donor_chunks(store, destination, task, donor->generation, donor->task_key, chunks,
                               LocationOverride{passage.kind, passage.number}, std::nullopt));
  return ReuseOutcome{.reused = true, .chunks = chunks};
}

// Media tasks use the negated file row id as passage id: file row 42 belongs to passage -42. The
// hash is taken from the given fingerprint; the file itself is not read here.
Result<ReuseOutcome> verify_reusable_media_task(SemanticStore& store, std::int64_t destination,
                                                const SourceTask& task, std::int64_t file_row_id,
                                                const media::MediaFingerprint& fingerprint) {
  if (task.source_type != kMediaSource || task.passage_id != -file_row_id ||
      task.path != path_to_text(fingerprint.path) || task.source_hash != fingerprint.sha256) {
    return fail("Media task mapping differs from current source");
  }
  const auto donor = TROVEX_TRY(admit_for_reuse(store, destination, task));
  if (!donor) return ReuseOutcome{};
  const std::int64_t rows = TROVEX_TRY(check_donor_chunks(
      store.connection, kMediaChunks, *donor, [&](const sql::Statement& row, std::int64_t ordinal) {
        return check_media_chunk(row, ordinal, task, store.dimensions);
      }));
  if (rows != donor->expected_chunks) return fail("Reusable media completion count differs");
  const auto chunks = static_cast<std::uint64_t>(donor->expected_chunks);
  // The reverse of the text case: size and modification time are replaced by the current file's,
  // while kind and number stay those of the donor.
  TROVEX_TRY(copy_donor_chunks(store, destination, task, donor->generation, donor->task_key, chunks, std::nullopt,
                               FileOverride{fingerprint.size, fingerprint.mtime_ns}));
  return ReuseOutcome{.reused = true, .chunks = chunks};
}

Status copy_donor_chunks(SemanticStore& store, std::int64_t destination, const SourceTask& task,
                         std::int64_t donor_generation, std::string_view donor_task_key, std::uint64_t chunks,
                         const std::optional<LocationOverride>& location, const std::optional<FileOverride>& file) {
  sql::Connection& connection = store.connection;
  std::optional<std::int64_t> file_size;
  // Converted before the transaction begins, so a size that does not fit the signed column ends
  // the call with nothing to roll back.
  if (file) file_size = TROVEX_TRY(to_int64(file->size));
  // An immediate transaction takes the write lock up front, so no other connection can add chunks
  // between the budget count and the insert.
  return in_store_transaction(connection, BeginMode::kImmediate, [&]() -> Status {
    {
      auto others = TROVEX_TRY(connection.cached(kCountOtherChunks));
      TROVEX_TRY(others->bind_all(destination, task.task_key));
      if (!TROVEX_TRY(others->step())) return fail("count returned no row");
      const std::uint64_t other = TROVEX_TRY(sql::column_unsigned(*others, 0));
      std::uint64_t total = 0;
      // The task's own rows are not counted because they are about to be replaced. With 99,990
      // other chunks, 10 more reach the budget of 100,000 and pass, while 11 fail.
      if (__builtin_add_overflow(other, chunks, &total) || total > kSemanticChunkBudget) {
        return fail("Generation exceeds semantic chunk budget");
      }
    }
    // Within the budget, so the count fits the column.
    const auto stored_chunks = static_cast<std::int64_t>(chunks);
    TROVEX_TRY(connection.execute_script(kReuseTable));
    // Staged before the destination rows go: the donor may be this very task.
    {
      auto stage = TROVEX_TRY(connection.cached(kStageDonor));
      TROVEX_TRY(stage->bind_all(donor_generation, donor_task_key));
      TROVEX_TRY(stage->run());
    }
    {
      auto remove = TROVEX_TRY(connection.cached(kDeleteDestination));
      TROVEX_TRY(remove->bind_all(destination, task.task_key));
      TROVEX_TRY(remove->run());
    }
    {
      auto insert = TROVEX_TRY(connection.cached(kInsertCopies));
      std::optional<std::string_view> kind;
      std::optional<std::int64_t> number;
      std::optional<std::int64_t> mtime;
      if (location) {
        kind = location->kind;
        number = location->number;
      }
      if (file) mtime = file->mtime_ns;
      TROVEX_TRY(insert->bind_all(destination, task.passage_id, task.path, kind, number, file_size, mtime,
                                  task.task_key));
      TROVEX_TRY(insert->run());
    }
    // Exactly one task row must be affected. Otherwise the error rolls back the deletion and the
    // copies too, so chunks are not left under a task that was not marked done.
    if (TROVEX_TRY(mark_task_done(connection, destination, task, stored_chunks)) != 1) {
      return fail("Missing source task during reuse");
    }
    if (task.source_type == kMediaSource) TROVEX_TRY(forget_media_error(connection, destination, task.path));
    return connection.execute(kEmptyReuseTable);
  });
}

}  // namespace trovex
