// The semantic store's whole-generation steps over a large staging
// generation, beside the floor of a plain INSERT … SELECT of the same rows.
//
//   trovex_semantic_store_bench schema DB
//       gives the index at DB the semantic schema (for bench/semantic/trigger_cost.sh)
//   trovex_semantic_store_bench triggers DIR [ROWS]
//       inserts, updates and deletes ROWS `files` rows (default 100,000) in one
//       transaction each, on a plain index and on one with the semantic
//       schema: the triggers' own cost per changed row
//   trovex_semantic_store_bench generation DIR [TASKS [CHUNKS_PER_TASK [COPIES]]]
//       builds a staging generation of TASKS × CHUNKS_PER_TASK chunks (default
//       10,000 × 10) with synthetic 768-dimension unit vectors in DIR/index.db
//       and times discover_and_prune_tasks, copy_donor_chunks for every task
//       (or for the first COPIES tasks) and the floor
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/sha256.h"
#include "bench/bench_support.h"
#include "trovex-core/database/index_handle.h"
#include "trovex-service/source_task.h"
#include "trovex-service/store.h"
#include "trovex-service/store/donor.h"
#include "trovex-service/store/incremental.h"
#include "trovex-service/store/tasks.h"

namespace {

using namespace trovex;
using namespace trovex::bench;

// At four bytes per value, one stored vector takes 3,072 bytes.
constexpr std::uint64_t kDimensions = 768;
// Serves both as the fingerprint the generation is prepared with and as the policy of every
// planned task, so the two agree.
constexpr std::string_view kFingerprint = "bench-model:byte64k-overlap512-title512-v1:bench-media:bench-policy";

std::int64_t query_int(sql::Connection& connection, const std::string& sql) {
  auto statement = check(connection.prepare(sql), "prepare");
  check(statement.step(), "step");
  return statement.column_int64(0);
}

// A unit vector as the store keeps it: little-endian f32 values.
std::string random_unit_blob(std::mt19937& random) {
  const std::vector<float> values = random_unit_vector(random, kDimensions);
  std::string blob(kDimensions * 4, '\0');
  // Copies the floats in the host's byte order, which is little-endian on a little-endian machine.
  std::memcpy(blob.data(), values.data(), blob.size());
  return blob;
}

int make_schema(const std::filesystem::path& db) {
  // The search database is opened first and the semantic store second on the same file, the order
  // the other modes follow too.
  check(open_search_database(db), "open index");
  check(open_semantic_store(db, kDimensions), "open semantic store");
  return 0;
}

// Seconds to insert, update and delete `rows` files rows, one transaction each.
std::array<double, 3> time_files_changes(sql::Connection& connection, std::int64_t rows) {
  std::array<double, 3> seconds{};
  // The three statements build on each other: the insert fills the table, the update touches every
  // row and the delete empties it. Neither of the last two has a WHERE clause, so the table should
  // hold only these rows. Row 205 becomes /bench/dir5/file205.txt. The recursive query emits its
  // first row before testing the limit, so it inserts at least one row.
  const std::array<std::string, 3> statements = {
      fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<{}) "
                  "INSERT INTO files(path,root,filename,content,size,mtime) "
                  "SELECT '/bench/dir'||(i%100)||'/file'||i||'.txt','/bench','file'||i||'.txt','',i,i FROM n",
                  rows),
      "UPDATE files SET size=size+1,mtime=mtime+1",
      "DELETE FROM files",
  };
  for (std::size_t i = 0; i < statements.size(); ++i) {
    // The clock covers BEGIN and COMMIT as well, so the cost of making the change durable is part
    // of the figure.
    const auto start = Clock::now();
    check(connection.execute("BEGIN IMMEDIATE"), "begin");
    check(connection.execute(statements[i]), "files change");
    check(connection.execute("COMMIT"), "commit");
    seconds[i] = seconds_since(start);
  }
  return seconds;
}

int run_triggers(const std::filesystem::path& dir, std::int64_t rows) {
  std::filesystem::create_directories(dir);
  std::array<std::array<double, 3>, 2> seconds{};
  // The plain index is measured first and the semantic one second; their times land in seconds[0]
  // and seconds[1].
  for (const bool semantic : {false, true}) {
    const auto db = dir / (semantic ? "semantic.db" : "plain.db");
    // Removing an old database lets each run start from an empty `files` table; a file that does
    // not exist is no error here.
    std::filesystem::remove(db);
    IndexHandle index = check(open_search_database(db), "open index");
    // The returned store is dropped at once, but its schema stays in the file. SQLite notices the
    // schema change, so the statements run through index.connection fire the new triggers too.
    if (semantic) check(open_semantic_store(db, kDimensions), "open semantic store");
    seconds[semantic ? 1 : 0] = time_files_changes(index.connection, rows);
  }
  const std::array<const char*, 3> names = {"insert", "update", "delete"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The last figure is the added time per row. With 100,000 rows, 0.200 s plain and 0.250 s with
    // the schema give a ratio of 1.250 and 0.50 us per row.
    std::printf("%s %lld files rows: plain %.3f s, with semantic schema %.3f s, ratio %.3f, %.2f us per row\n",
                names[i], static_cast<long long>(rows), seconds[0][i], seconds[1][i], seconds[1][i] / seconds[0][i],
                (seconds[1][i] - seconds[0][i]) * 1e6 / static_cast<double>(rows));
  }
  return 0;
}

// Fills a fresh database through plain SQL, with no embedding worker, then times discovery, the
// budget count, the donor copy and the floor in that order on the same rows. Two connections share
// the file: the index's writes `files`, the store's writes tasks and chunks.
int run_generation(const std::filesystem::path& dir, std::int64_t tasks, std::int64_t per_task, std::int64_t copies) {
  std::filesystem::create_directories(dir);
  const auto db = dir / "index.db";
  std::filesystem::remove(db);
  IndexHandle index = check(open_search_database(db), "open index");
  SemanticStore store = check(open_semantic_store(db, kDimensions), "open semantic store");
  // The lock is a local, so it is held until the function returns. As it is declared after the
  // store, it is destroyed before the store is.
  RebuildLock lock = check(acquire_rebuild_lock(store), "lock");
  const std::int64_t generation = check(prepare_incremental_generation(store, kFingerprint, lock), "prepare").id;

  // Setup: one file, one done task and its labelled chunks per source.
  const auto setup_start = Clock::now();
  std::vector<SourceTask> planned;
  planned.reserve(static_cast<std::size_t>(tasks));
  {
    // One transaction around all the inserts avoids a commit for every row.
    check(index.connection.execute("BEGIN"), "begin");
    auto file = check(index.connection.prepare(
                          "INSERT INTO files(path,root,filename,content,size,mtime) VALUES(?1,'/bench',?2,'',1,1)"),
                      "prepare");
    for (std::int64_t i = 0; i < tasks; ++i) {
      const std::string path = fmt::format("/bench/dir{}/file{}.txt", i % 100, i);
      check(file.bind_all(path, fmt::format("file{}.txt", i)), "bind");
      check(file.run(), "file");
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
      // round resets it.
      file.reset();
      // This text is only hashed, never stored; the number in it gives each task its own source
      // hash.
      const std::string text = fmt::format("passage {} text ", i) + std::string(200, 'x');
      // The identity is built from source type, path, kind and number, and the chunk rows below
      // use the same 'line' and 1. Passage ids start at 1 and differ per task, so passage and
      // ordinal together name one chunk.
      planned.push_back(SourceTask{hash_task_identity({"text", path, "line", "1"}), path, "text", sha256_hex(text),
                                   sha256_hex(fmt::format("file{}.txt", i)), std::string(kFingerprint), i + 1});
    }
    // SQLite allows one writer at a time, so this connection must commit before the store's
    // connection starts writing.
    check(index.connection.execute("COMMIT"), "commit");
  }
  // The fixed seed makes repeated runs of the same build use the same vectors.
  std::mt19937 random(7);
  std::vector<std::string> vectors;
  // A pool of 64 vectors is shared among all chunks, which keeps setup time and memory small
  // however many rows are asked for.
  for (int i = 0; i < 64; ++i) vectors.push_back(random_unit_blob(random));
  {
    check(store.connection.execute("BEGIN"), "begin");
    // The tasks are stored as finished, with `expected_chunks` equal to the number of chunk rows
    // inserted for each below.
    auto task_row = check(store.connection.prepare(
                              "INSERT INTO semantic_tasks(generation,task_key,path,source_type,source_hash,title_hash,"
                              "policy,passage_id,state,attempts,expected_chunks) "
                              "VALUES(?1,?2,?3,'text',?4,?5,?6,?7,'done',1,?8)"),
                          "prepare");
    auto chunk_row = check(store.connection.prepare(
                               "INSERT INTO semantic_chunks(generation,passage_id,ordinal,path,kind,number,content_hash,"
                               "start_byte,end_byte,snippet,vector,task_key) VALUES(?1,?2,?3,?4,'line',1,?5,0,200,?6,?7,?8)"),
                           "prepare");
    // Its 200 bytes match the byte range 0 to 200 written with every chunk.
    const std::string snippet(200, 'x');
    for (const SourceTask& task : planned) {
      check(task_row.bind_all(generation, task.task_key, task.path, task.source_hash, task.title_hash, task.policy,
                              task.passage_id, per_task),
            "bind");
      check(task_row.run(), "task");
      task_row.reset();
      for (std::int64_t ordinal = 0; ordinal < per_task; ++ordinal) {
        // Fills the first six parameters; the blob and the task key follow separately as
        // parameters 7 and 8.
        check(chunk_row.bind_all(generation, task.passage_id, ordinal, task.path, task.source_hash, snippet), "bind");
        // Neighbouring chunks of a task get different vectors: passage 60 with ordinal 5 takes 65
        // % 64, vector 1.
        check(chunk_row.bind_blob(7, vectors[static_cast<std::size_t>(task.passage_id + ordinal) % vectors.size()]),
              "bind");
        check(chunk_row.bind(8, task.task_key), "bind");
        check(chunk_row.run(), "chunk");
        chunk_row.reset();
      }
    }
    check(store.connection.execute("COMMIT"), "commit");
  }
  // Counted from the table after the commit, and used further down as the divisor for the cost per
  // chunk.
  const std::int64_t chunks = query_int(store.connection, "SELECT count(*) FROM semantic_chunks");
  // The default 100,000 chunks come to 307,200,000 bytes, printed as 307.2 MB.
  const std::int64_t vector_bytes = chunks * static_cast<std::int64_t>(kDimensions) * 4;
  std::printf("setup: %lld tasks, %lld chunks (%.1f MB of vectors) in %.2f s; database %.1f MB\n",
              static_cast<long long>(tasks), static_cast<long long>(chunks), vector_bytes / 1e6,
              seconds_since(setup_start), std::filesystem::file_size(db) / 1e6);

  // Read before the clock starts, so it does not count towards discovery.
  const std::int64_t revision = check(read_corpus_revision(store), "revision");
  auto start = Clock::now();
  // `planned` carries the same keys, hashes and policy that the stored rows were given, so this is
  // discovery over an unchanged corpus. The chunk count printed afterwards shows how many rows are
  // left.
  check(discover_and_prune_tasks(store, generation, planned, revision), "discover");
  const double discover_s = seconds_since(start);
  // The temporary database belongs to one connection, so it has to be asked on the store's own.
  // For example, 1,000 pages of 4,096 bytes are printed as 4.1 MB.
  const std::int64_t temp_bytes = query_int(store.connection, "PRAGMA temp.page_count") *
                                  query_int(store.connection, "PRAGMA temp.page_size");
  std::printf("discover_and_prune_tasks: %.3f s, %lld chunks carried over, temporary file %.1f MB\n", discover_s,
              static_cast<long long>(query_int(store.connection, "SELECT count(*) FROM semantic_chunks")),
              temp_bytes / 1e6);

  // The budget count each copy starts with scans every chunk of the
  // destination generation.
  {
    constexpr int kCounts = 200;
    const auto count_start = Clock::now();
    // query_int prepares the statement anew each time, so the average includes that. The IS NULL
    // test is needed because NULL != 'key' yields NULL, which would leave such chunks out of the
    // count.
    for (int i = 0; i < kCounts; ++i) {
      query_int(store.connection,
                fmt::format("SELECT count(*) FROM semantic_chunks WHERE generation={} AND (task_key IS NULL OR "
                            "task_key!='{}')",
                            generation, planned.front().task_key));
    }
    std::printf("budget count of a copy over %lld chunks: %.0f us\n", static_cast<long long>(chunks),
                seconds_since(count_start) * 1e6 / kCounts);
  }
  // The loop indexes `planned`, so a larger request is cut down: 20,000 copies of 10,000 tasks
  // become 10,000.
  copies = std::min(copies, tasks);
  start = Clock::now();
  for (std::int64_t i = 0; i < copies; ++i) {
    const SourceTask& task = planned[static_cast<std::size_t>(i)];
    // Donor and destination are the same generation and the same task, so no second generation has
    // to be built for the copy.
    check(copy_donor_chunks(store, generation, task, generation, task.task_key, static_cast<std::uint64_t>(per_task),
                            std::nullopt, std::nullopt),
          "copy");
  }
  // Scaled to every task when only the first COPIES were copied.
  const double copy_s = seconds_since(start) * static_cast<double>(tasks) / static_cast<double>(copies);
  // If 1,000 of 10,000 tasks take 0.5 s, copy_s is 5 s, which gives 500 us per task and, at 10
  // chunks each, 50 us per chunk.
  std::printf("copy_donor_chunks, every task: %.3f s (%.1f us per task, %.2f us per chunk; %lld tasks copied)\n",
              copy_s, copy_s * 1e6 / static_cast<double>(tasks), copy_s * 1e6 / static_cast<double>(chunks),
              static_cast<long long>(copies));

  // The floor: the same rows copied once by SQLite in one statement.
  check(store.connection.execute("CREATE TABLE floor_chunks AS SELECT * FROM semantic_chunks WHERE 0"), "floor");
  // floor_chunks was made before the clock starts. CREATE TABLE ... AS SELECT takes over the
  // columns but no indexes or triggers, so what follows is the bare cost of writing the rows.
  start = Clock::now();
  check(store.connection.execute("BEGIN IMMEDIATE"), "begin");
  check(store.connection.execute(fmt::format("INSERT INTO floor_chunks SELECT * FROM semantic_chunks WHERE generation={}",
                                             generation)),
        "floor");
  check(store.connection.execute("COMMIT"), "commit");
  const double floor_s = seconds_since(start);
  std::printf("floor, INSERT INTO ... SELECT of the same rows: %.3f s\n", floor_s);
  // A discovery of 0.6 s over a floor of 0.2 s prints as 3.00x. The copy figure uses the time
  // scaled to all tasks.
  std::printf("ratios to the floor: discovery %.2fx, copy of every task %.2fx\n", discover_s / floor_s,
              copy_s / floor_s);
  rusage usage{};
  // The peak covers the whole process, setup included; Linux reports ru_maxrss in KiB.
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak RSS %ld KiB\n", usage.ru_maxrss);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "schema") return make_schema(args[1]);
  if (args.size() >= 2 && args[0] == "triggers") {
    return run_triggers(args[1], args.size() > 2 ? std::stoll(args[2]) : 100'000);
  }
  if (args.size() >= 2 && args[0] == "generation") {
    const std::int64_t tasks = args.size() > 2 ? std::stoll(args[2]) : 10'000;
    const std::int64_t per_task = args.size() > 3 ? std::stoll(args[3]) : 10;
    // Without COPIES every task is copied, including when TASKS was given on the command line.
    const std::int64_t copies = args.size() > 4 ? std::stoll(args[4]) : tasks;
    return run_generation(args[1], tasks, per_task, copies);
  }
  std::fprintf(stderr, "usage: %s schema DB | triggers DIR [ROWS] | generation DIR [TASKS [CHUNKS_PER_TASK [COPIES]]]\n", argv[0]);
  return 2;
}
