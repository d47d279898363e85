// `trovex embed` end to end: the test build of the program (pinned to the
// fixture model files) with the fake embedding worker, on a small indexed
// tree written by the test.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/platform/fs.h"
#include "trovex-cli/tests/program_run.h"
#include "trovex-service/semantic_open.h"

namespace trovex {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing::ProgramRun;
using testing::read_file;
using testing::write_file;

// Gives each test its own temporary directory with a private copy of the fixture models, a small
// tree under root and the database i.db. Arguments such as i.db and models are relative, so each
// run has to be started with dir_ as its directory. Tests steer the fake worker through
// fake-worker-scenario in the models copy and observe it through fake-worker.log there.
class EmbedEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/trovex-embed-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // Canonical because tests compare paths printed by the program with strings built from dir_; a
    // symlink in the temporary path would make equal files look different.
    dir_ = fs::canonical(pattern);
    // Copied, not used in place, because tests write a scenario file into this directory and the
    // worker logs there.
    fs::copy(TROVEX_FIXTURE_MODEL_DIR, dir_ / "models", fs::copy_options::recursive);
    for (int i = 1; i <= 3; ++i) {
      write_file(dir_ / "root" / ("note" + std::to_string(i) + ".txt"),
                 "note number " + std::to_string(i) + "\nabout the zebra migration\n");
    }
    // Whitespace only: the file is in the indexed tree, yet the expected passage and source counts
    // stay at three.
    write_file(dir_ / "root" / "blank.txt", " \n\t\n");
  }
  void TearDown() override {
    // The error_code overload reports a failed removal through ec instead of throwing out of
    // TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Returns while the program is still running; the pid has to go to finish to get the status and
  // output. The kill test acts in the gap between the two calls.
  pid_t start(const std::vector<std::string>& args, const fs::path& input = "/dev/null") {
    return testing::start_program(TROVEX_TEST_PINS_PROGRAM, args, dir_, {.input = input});
  }

  ProgramRun finish(pid_t pid) { return testing::finish_program(pid, dir_); }

  ProgramRun trovex(const std::vector<std::string>& args) { return finish(start(args)); }

  // A build that is not text-only also needs media tools, so callers passing false either append
  // --ffmpeg and --ffprobe or expect the run to fail.
  std::vector<std::string> embed_args(bool text_only = true) {
    std::vector<std::string> args = {"embed", "--db", "i.db", "--model-dir", "models",
                                     "--embedding-worker", TROVEX_FAKE_EMBEDDING_WORKER};
    if (text_only) args.push_back("--text-only");
    return args;
  }

  // Has to be called again after a file under root changes, because embed works from what the
  // database holds. It returns void since ASSERT macros can only be used in void functions.
  void index() {
    const ProgramRun run = trovex({"index", "--db", "i.db", "--root", "root"});
    ASSERT_EQ(run.status, 0) << run.err;
  }

  // For text-only runs that must succeed with a silent stderr; tests that expect a failure call
  // trovex directly. The checks are EXPECT because the function returns a value, and parsing with
  // exceptions off turns bad output into a discarded value instead of a throw.
  json embed() {
    const ProgramRun run = trovex(embed_args());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.out.ends_with("}\n")) << run.out;
    return json::parse(run.out, nullptr, false);
  }

  // Requests of one kind the fake worker has logged so far.
  std::size_t logged_requests(std::string_view op) {
    // With no log yet the stream fails to open, the loop never runs and the count is 0. The log
    // grows across the runs of one test, so later checks compare with an earlier total.
    std::ifstream in(dir_ / "models" / "fake-worker.log");
    std::size_t count = 0;
    const std::string needle = "\"op\":\"" + std::string(op) + "\"";
    // Adds 1 for each matching line, as the bool converts to a number. A line has to begin with
    // "request " and hold the quoted op, for example "op":"windows".
    for (std::string line; std::getline(in, line);) count += line.starts_with("request ") && line.contains(needle);
    return count;
  }

  fs::path dir_;
};

TEST_F(EmbedEndToEnd, TextOnlyBuildsThenReusesThenReembedsWhatChanged) {
  index();
  const json first = embed();
  // Members in the report's fixed order, the same for every run.
  std::vector<std::string> names;
  // This check depends on ordered_json, which keeps members in the order they were printed; the
  // default json type would sort them by name.
  for (const auto& [name, value] : first.items()) names.push_back(name);
  const std::vector<std::string> order = {
      "media_files", "media_failures", "failures", "passages", "chunks", "generation", "model_fingerprint",
      "reused_sources", "reused_chunks", "encoded_sources", "document_inference_calls", "image_inference_calls",
      "audio_inference_calls", "resumed"};
  EXPECT_EQ(names, order);
  EXPECT_EQ(first["passages"], 3);  // the blank file's passage is not counted
  EXPECT_EQ(first["chunks"], 3);
  EXPECT_EQ(first["encoded_sources"], 3);
  EXPECT_EQ(first["reused_sources"], 0);
  EXPECT_EQ(first["document_inference_calls"], 3);
  EXPECT_EQ(first["resumed"], false);
  EXPECT_TRUE(first["model_fingerprint"].get<std::string>().ends_with(":text-only"));
  EXPECT_EQ(first["media_files"], 0);
  EXPECT_EQ(first["failures"], json::array());

  // Totals after the first build; the second run must leave both unchanged, which shows from the
  // worker's side that nothing was encoded again.
  const std::size_t documents = logged_requests("documents");
  const std::size_t windows = logged_requests("windows");
  const json second = embed();
  EXPECT_EQ(second["reused_sources"], 3);
  EXPECT_EQ(second["reused_chunks"], 3);
  EXPECT_EQ(second["encoded_sources"], 0);
  EXPECT_EQ(second["document_inference_calls"], 0);
  EXPECT_EQ(second["chunks"], 3);
  EXPECT_EQ(logged_requests("documents"), documents);
  EXPECT_EQ(logged_requests("windows"), windows);

  // Only one of three notes changes, so the third run reuses 3 - 1 = 2 sources and sends one more
  // documents request.
  write_file(dir_ / "root" / "note2.txt", "note number two, rewritten\n");
  index();
  const json third = embed();
  EXPECT_EQ(third["reused_sources"], 2);
  EXPECT_EQ(third["encoded_sources"], 1);
  EXPECT_EQ(third["document_inference_calls"], 1);
  EXPECT_EQ(logged_requests("documents"), documents + 1);
}

TEST_F(EmbedEndToEnd, SecondRunWhileTheLockIsHeldFailsAtOnce) {
  index();
  // The test process itself holds the lock file that sits beside the database, standing in for
  // another rebuild.
  auto lock = platform::FileLock::try_acquire(dir_ / "i.db.semantic.lock");
  ASSERT_TRUE(lock) << lock.error().to_string();
  const ProgramRun refused = trovex(embed_args());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  // The whole text is compared, including the system's own wording for error 11, which is EAGAIN
  // on Linux.
  EXPECT_EQ(refused.err,
            "Error: Semantic indexing failed; prior generation remains active\n\nCaused by:\n    0: Another semantic "
            "rebuild is running\n    1: Resource temporarily unavailable (os error 11)\n");
  // The refusal comes before any passage reaches the worker.
  EXPECT_EQ(logged_requests("documents"), 0u);
  // Released: the next run proceeds, and the lock file stays.
  { auto released = std::move(*lock); }
  // All three are encoded here, since the refused run left nothing to reuse.
  EXPECT_EQ(embed()["encoded_sources"], 3);
  EXPECT_TRUE(fs::exists(dir_ / "i.db.semantic.lock"));
}

TEST_F(EmbedEndToEnd, RunKilledMidwayIsResumedByTheNext) {
  index();
  // Each passage asks for its windows, then its vectors: the fifth request
  // is the third passage's, after two passages were completed.
  write_file(dir_ / "models" / "fake-worker-scenario", "request 5 hang\n");
  // Started without waiting, because the run will hang and has to be killed from here.
  const pid_t pid = start(embed_args());
  // Bounds the polling at two minutes; if the third windows request never shows up, the assertion
  // after the loop fails instead of the test waiting forever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (logged_requests("windows") < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Requests 1 to 4 are windows, documents, windows, documents, so a third windows request is
  // number 5, the one that hangs.
  ASSERT_EQ(logged_requests("windows"), 3u);
  // SIGKILL cannot be caught, so the program gets no chance to clean up and the next run finds
  // only what was already stored.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Death by a signal is reported as 128 plus its number, here 128 + 9 = 137.
  EXPECT_EQ(finish(pid).status, 128 + SIGKILL);

  fs::remove(dir_ / "models" / "fake-worker-scenario");
  const json resumed = embed();
  EXPECT_EQ(resumed["resumed"], true);
  // The two passages completed before the kill are reused and only the third is encoded, giving
  // three chunks in all.
  EXPECT_EQ(resumed["reused_sources"], 2);
  EXPECT_EQ(resumed["encoded_sources"], 1);
  EXPECT_EQ(resumed["chunks"], 3);
  // Activated: the next run starts a fresh generation and reuses everything.
  const json after = embed();
  EXPECT_EQ(after["resumed"], false);
  EXPECT_EQ(after["reused_sources"], 3);
}

TEST_F(EmbedEndToEnd, FailedRunKeepsThePriorGenerationActive) {
  index();
  const json first = embed();
  write_file(dir_ / "root" / "note1.txt", "a changed note\n");
  index();
  // The worker answers vectors of the wrong length.
  write_file(dir_ / "models" / "fake-worker-scenario", "request * dimensions 3\n");
  // Run directly because embed expects status 0.
  const ProgramRun failed = trovex(embed_args());
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(failed.err.starts_with("Error: Semantic indexing failed; prior generation remains active\n"))
      << failed.err;
  auto statistics = read_index_statistics(dir_ / "i.db", false);
  ASSERT_TRUE(statistics) << statistics.error().to_string();
  // The statistics are read from the database after the failure: the active generation and its
  // three chunks are still those of the first build.
  EXPECT_EQ(statistics->active_generation, first["generation"].get<std::int64_t>());
  EXPECT_EQ(statistics->chunk_count, 3);
  EXPECT_TRUE(statistics->stale);  // the corpus moved on since
  fs::remove(dir_ / "models" / "fake-worker-scenario");
  const json next = embed();
  // The failed build is picked up again once the scenario is gone, and its generation number is
  // higher than the one that stayed active.
  EXPECT_EQ(next["resumed"], true);
  EXPECT_GT(next["generation"].get<std::int64_t>(), first["generation"].get<std::int64_t>());
}

// The FFmpeg tools on the search path, when there are any.
std::optional<fs::path> on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  // Takes one directory per pass. For "/usr/bin:/bin" the first pass tries /usr/bin and leaves
  // "/bin"; the second finds no colon, takes the whole rest and empties it, which ends the loop.
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / name;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    std::error_code ec;
    // The error_code overload makes a missing or unreadable directory count as no match, so the
    // search moves on to the next entry.
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

TEST_F(EmbedEndToEnd, FullBuildEmbedsMediaListsFailuresAndReusesEverything) {
  const auto ffmpeg = on_path("ffmpeg");
  const auto ffprobe = on_path("ffprobe");
  if (!ffmpeg || !ffprobe) GTEST_SKIP() << "ffmpeg and ffprobe are not on the search path";
  // Common start of the commands that generate the media. Paths are in single quotes because
  // std::system hands the line to a shell.
  const std::string make = "'" + ffmpeg->string() + "' -hide_banner -loglevel error -y ";
  const fs::path root = dir_ / "root";
  // Three seconds of video with a sound track, so this one file needs both image and audio
  // inference.
  ASSERT_EQ(std::system((make + "-f lavfi -i testsrc=size=64x48:rate=10 -f lavfi -i sine=frequency=440:sample_rate=16000 "
                                "-t 3 -c:v mpeg4 -c:a pcm_s16le '" + (root / "clip.mkv").string() + "'").c_str()),
            0);
  ASSERT_EQ(std::system((make + "-f lavfi -i sine=frequency=300:sample_rate=16000 -t 2 '" +
                         (root / "tone.wav").string() + "'").c_str()),
            0);
  ASSERT_EQ(std::system((make + "-f lavfi -i testsrc=size=32x32 -frames:v 1 '" + (root / "pic.png").string() + "'")
                            .c_str()),
            0);
  // Two files that must fail: an empty image and the first 600 bytes of the clip. The run still
  // exits with 0 and lists them.
  write_file(root / "empty.jpg", "");
  write_file(root / "truncated.mkv", read_file(root / "clip.mkv").substr(0, 600));
  index();

  std::vector<std::string> args = embed_args(/*text_only=*/false);
  args.insert(args.end(), {"--ffmpeg", ffmpeg->string(), "--ffprobe", ffprobe->string()});
  const ProgramRun first_run = trovex(args);
  ASSERT_EQ(first_run.status, 0) << first_run.err;
  const json first = json::parse(first_run.out);
  // The clip, the tone and the picture; the two broken files are counted only as failures.
  EXPECT_EQ(first["media_files"], 3);
  EXPECT_EQ(first["media_failures"], 2);
  ASSERT_EQ(first["failures"].size(), 2u);
  // In the order the files were indexed.
  std::set<std::string> failed = {first["failures"][0]["path"], first["failures"][1]["path"]};
  EXPECT_EQ(failed, (std::set<std::string>{(root / "empty.jpg").string(), (root / "truncated.mkv").string()}));
  EXPECT_EQ(first["passages"], 3);
  // Three text passages plus three media files.
  EXPECT_EQ(first["encoded_sources"], 6);
  // One call for the clip's sound and one for the tone.
  EXPECT_EQ(first["audio_inference_calls"], 2);
  // A lower bound, so the test does not fix how many frames are taken from the clip.
  EXPECT_GE(first["image_inference_calls"], 3);
  EXPECT_FALSE(first["model_fingerprint"].get<std::string>().ends_with(":text-only"));

  auto statistics = read_index_statistics(dir_ / "i.db", true);
  ASSERT_TRUE(statistics) << statistics.error().to_string();
  EXPECT_EQ(statistics->active_generation, first["generation"].get<std::int64_t>());
  ASSERT_EQ(statistics->media_errors.size(), 2u);
  EXPECT_EQ(statistics->media_errors[0].first, (root / "empty.jpg").string());

  const json second = json::parse(trovex(args).out);
  EXPECT_EQ(second["reused_sources"], 6);
  EXPECT_EQ(second["encoded_sources"], 0);
  EXPECT_EQ(second["chunks"], first["chunks"]);
  for (const char* calls : {"document_inference_calls", "image_inference_calls", "audio_inference_calls"}) {
    EXPECT_EQ(second[calls], 0) << calls;
  }
}

TEST_F(EmbedEndToEnd, FullBuildWithoutMediaToolsSaysHow) {
  // The program inherits these variables, and they could supply the tools this test needs to be
  // absent. Tools on the search path do not cause a skip, so the failure is expected even when
  // they are installed there.
  if (std::getenv("TROVEX_FFMPEG_PATH") != nullptr || std::getenv("TROVEX_FFPROBE_PATH") != nullptr) {
    GTEST_SKIP() << "media tools are named by the environment";
  }
  index();
  const ProgramRun run = trovex(embed_args(/*text_only=*/false));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "Error: Media tools are missing from this installation; repair the headless package or explicitly use "
            "--text-only\n\nCaused by:\n    FFmpeg/ffprobe executable is missing\n");
}

// `trovex search` with model options: the same index, embedded first, searched
// through the fake worker in the query role.
class HybridSearchEndToEnd : public EmbedEndToEnd {
 protected:
  // The base SetUp has to run first because it creates dir_. The two added files separate the
  // rankings: herds.txt has both query words in its text, while "zebra migration.txt" has them
  // only in its name. Everything is then indexed and embedded, so each test starts with a complete
  // semantic index.
  void SetUp() override {
    EmbedEndToEnd::SetUp();
    write_file(dir_ / "root" / "herds.txt", "herds of zebra cross the river in the migration season\n");
    write_file(dir_ / "root" / "zebra migration.txt", "a list of dates\n");
    index();
    embed();
  }
  // Extra options go after the common ones, so a test lists only what differs.
  std::vector<std::string> search_args(std::string query, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"search", "--db", "i.db", std::move(query), "--model-dir", "models",
                                     "--embedding-worker", TROVEX_FAKE_EMBEDDING_WORKER};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
};

TEST_F(HybridSearchEndToEnd, FusedHitsAsJsonAndText) {
  const ProgramRun run = trovex(search_args("zebra migration", {"--json"}));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const json hits = json::parse(run.out);
  ASSERT_TRUE(hits.is_array());
  std::vector<std::string> kinds;
  // Joins file name and match kind, as in "note1.txt hybrid", so one comparison covers both.
  for (const auto& hit : hits) kinds.push_back(fs::path(hit["path"].get<std::string>()).filename().string() + " " +
                                              hit["match_kind"].get<std::string>());
  // Files both rankings found come before the one only the name lane found,
  // although that one leads the lexical ranking.
  ASSERT_EQ(kinds.size(), 5u) << run.out;
  // Compared as a set because the order among the four hybrid hits is not fixed here. The size
  // assertion before it keeps begin() + 4 within the vector.
  EXPECT_EQ(std::set<std::string>(kinds.begin(), kinds.begin() + 4),
            (std::set<std::string>{"note1.txt hybrid", "note2.txt hybrid", "note3.txt hybrid", "herds.txt hybrid"}));
  EXPECT_EQ(kinds.back(), "zebra migration.txt filename");
  for (const auto& hit : hits) EXPECT_GT(hit["score"].get<double>(), 0.0);
  // Embedding the corpus logs other kinds of request, so this counts the search alone: one query,
  // one request.
  EXPECT_EQ(logged_requests("query"), 1);

  const ProgramRun text = trovex(search_args("zebra migration", {"--limit", "2"}));
  ASSERT_EQ(text.status, 0) << text.err;
  // Stricter than the set above: the first hit has to be one of the notes.
  EXPECT_TRUE(text.out.starts_with(dir_.string() + "/root/note")) << text.out;
  EXPECT_TRUE(text.out.contains(".txt [hybrid]\n  line 1\n  note number ")) << text.out;
  // The summary line goes to stderr, leaving only hits on stdout.
  EXPECT_TRUE(text.err.starts_with("2 results \u00b7 ")) << text.err;
}

TEST_F(HybridSearchEndToEnd, DebugPerformanceShowsTheSpanTree) {
  const ProgramRun run = trovex(search_args("zebra", {"--json", "--debug-performance"}));
  ASSERT_EQ(run.status, 0) << run.err;
  const json report = json::parse(run.out);
  std::set<std::string> names;
  // Collects names only, so the test checks which spans exist and not how they nest or how long
  // they took.
  for (const auto& span : report["metrics"]["trace"]) names.insert(span["name"].get<std::string>());
  for (const char* name : {"cli.session_initialize", "hybrid.search", "lexical.search", "hybrid.identifier_priority",
                           "semantic.query_embedding", "semantic.routing", "semantic.retrieval",
                           "semantic.ann_pass", "hybrid.rank_fusion"}) {
    EXPECT_TRUE(names.contains(name)) << name << "\n" << run.out;
  }
  EXPECT_FALSE(names.contains("cli.index_open"));
}

TEST_F(HybridSearchEndToEnd, FailuresOfTheSearchGetTheirContext) {
  // The range is impossible, as 10 is above 5, and the error has to carry the hybrid search
  // context around its cause.
  const ProgramRun bad = trovex(search_args("zebra", {"--min-size", "10", "--max-size", "5"}));
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "Error: Hybrid search failed\n\nCaused by:\n    minimum size exceeds maximum size\n");
  // The worker dies on its first request: the search fails, nothing is printed.
  write_file(dir_ / "models" / "fake-worker-scenario", "request * die\n");
  const ProgramRun died = trovex(search_args("zebra"));
  EXPECT_EQ(died.status, 1);
  EXPECT_EQ(died.out, "");
  EXPECT_TRUE(died.err.starts_with("Error: Hybrid search failed\n\nCaused by:\n")) << died.err;
}

TEST_F(HybridSearchEndToEnd, McpServesHybridSearchAndDescribesTheWorker) {
  // One call at a time: a call that overlaps a running one is answered
  // busy, so each server here gets one tool call.
  const auto serve_one = [&](std::string_view call) {
    // Writes two lines, the initialize request with id 0 and then the tool call. The file becomes
    // the server's stdin, so its end lets the server exit and finish return.
    write_file(dir_ / "requests",
               R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
               R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})" "\n" +
                   std::string(call) + "\n");
    const ProgramRun run = finish(start({"mcp", "--db", "i.db", "--model-dir", "models", "--embedding-worker",
                                         TROVEX_FAKE_EMBEDDING_WORKER},
                                        dir_ / "requests"));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "trovex MCP ready: hybrid mode; stdio only\n");
    std::istringstream lines(run.out);
    json last;
    // Each output line is one JSON message and only the last is kept; the id check then confirms
    // that it answers the tool call and not initialize.
    for (std::string line; std::getline(lines, line);) last = json::parse(line);
    EXPECT_EQ(last["id"], 1) << run.out;
    return last["result"]["structuredContent"];
  };
  const json search = serve_one(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search",)"
                                R"("arguments":{"query":"zebra migration"}}})");
  EXPECT_EQ(search["mode"], "hybrid");
  EXPECT_EQ(search["semantic_available"], true);
  ASSERT_EQ(search["results"].size(), 5u) << search;
  EXPECT_EQ(search["results"][0]["match_kind"], "hybrid");
  // The warm-up embedded its own query before the tool's.
  EXPECT_EQ(logged_requests("query"), 2);

  // Starts a second server, as serve_one does on each call, so these worker details belong to a
  // new process.
  const json stats = serve_one(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"stats"}})");
  EXPECT_EQ(stats["mode"], "hybrid");
  EXPECT_EQ(stats["worker"]["role"], "query") << stats;
  EXPECT_EQ(stats["worker"]["ready"], true);
}

}  // namespace
}  // namespace trovex
