// The built `trovex` program on a small tree written by the test: what each
// command prints, on which stream, with which exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "trovex-cli/json_output.h"
#include "trovex-cli/tests/program_run.h"

namespace trovex {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;
using testing::read_file;
using testing::write_file;

// Gives each test its own temporary directory with a small tree under root. The program runs
// inside that directory, so arguments such as i.db and root are relative to it, while hits are
// expected with absolute paths.
class CliEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array is needed because mkdtemp replaces the X characters in place with the name
    // it chose.
    char pattern[] = "/tmp/trovex-cli-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // Resolves links in the temporary path. The program canonicalizes its root too, so without
    // this the expected paths would differ wherever /tmp is a link.
    dir_ = fs::canonical(pattern);
    root_ = dir_ / "root";
    // One line ends in CR LF and the others in LF, which lets the snippet tests tell the two
    // apart.
    write_file(root_ / "notes.txt", "Meeting notes\nbudget review on friday\r\nalpha beta\n");
    write_file(root_ / "docs" / "plan.md", "# Plan\n\nShip the zebra feature.\n");
    write_file(root_ / "src" / "lib.rs", "fn parse_config(path: &str) -> bool {\n    path.is_empty()\n}\n");
    // This file and .git/config both contain "zebra", as docs/plan.md does. A search for that word
    // that finds only plan.md therefore also shows that both folders were left out.
    write_file(root_ / "build" / "out.txt", "built zebra\n");
    write_file(root_ / ".git" / "config", "zebra\n");
  }
  void TearDown() override {
    // Taking an error_code keeps a failed cleanup from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs build/bin/trovex in the test directory with these arguments.
  // `stdout_to`: a file standing in for standard output (such as /dev/full).
  ProgramRun trovex(const std::vector<std::string>& args, const char* stdout_to = nullptr) {
    testing::ProgramStart how;
    // Left at its default unless a test redirects standard output.
    if (stdout_to != nullptr) how.stdout_to = stdout_to;
    return testing::run_program(std::string(TROVEX_BIN_DIR) + "/trovex", args, dir_, how);
  }

  // The extra arguments follow the fixed ones, so a test can add exclusions without repeating the
  // paths.
  ProgramRun index(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"index", "--db", "i.db", "--root", "root"};
    args.insert(args.end(), extra.begin(), extra.end());
    return trovex(args);
  }

  // The command and database go in front of the caller's arguments. The vector is a copy, so the
  // insertion does not reach the caller.
  ProgramRun search(std::vector<std::string> args) {
    args.insert(args.begin(), {"search", "--db", "i.db"});
    return trovex(args);
  }

  // Builds the absolute path text that a hit prints for a file of the tree.
  std::string at(const std::string& relative) const { return (root_ / relative).string(); }

  fs::path dir_;
  fs::path root_;
};

// Spells the line out separately from the program's own format string, so a change in wording or
// spacing there makes the tests fail.
std::string summary(int discovered, int indexed, int unchanged, int removed, int skipped, int failures) {
  return "Discovered: " + std::to_string(discovered) + "  Indexed: " + std::to_string(indexed) +
         "  Unchanged: " + std::to_string(unchanged) + "  Removed: " + std::to_string(removed) +
         "  Skipped: " + std::to_string(skipped) + "  Extraction failures: " + std::to_string(failures) + "\n";
}

// The two escaped bytes are the UTF-8 form of the middle dot. The pattern is anchored only at the
// start, so metrics may follow the line, as they do with --debug-performance. A failed assertion
// leaves this helper but not the calling test.
void expect_summary_line(const std::string& err, int count) {
  static const std::regex line(R"(^(\d+) results \xC2\xB7 \d+\.\d\d ms \(includes CLI initialization\)\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(err, m, line)) << err;
  EXPECT_EQ(m[1].str(), std::to_string(count));
}

// Reads a printed hit back into the program's type so that it can be rendered again and compared.
// Access through at() throws on a missing key, so a dropped field fails the test; a null source or
// error becomes an absent optional.
SearchHit hit_from(const nlohmann::json& j) {
  SearchHit hit;
  hit.path = j.at("path");
  hit.filename = j.at("filename");
  hit.snippet = j.at("snippet");
  hit.score = j.at("score");
  hit.match_kind = j.at("match_kind");
  if (!j.at("source").is_null()) hit.source = SourceLocation{j["source"].at("kind"), j["source"].at("number")};
  if (!j.at("extraction_error").is_null()) hit.extraction_error = j["extraction_error"].get<std::string>();
  return hit;
}

// Keeps the printed order, which the byte comparisons depend on.
std::vector<SearchHit> hits_from(const nlohmann::json& array) {
  std::vector<SearchHit> hits;
  for (const auto& j : array) hits.push_back(hit_from(j));
  return hits;
}

// The counterpart of hit_from for the metrics object, with the same strictness about missing keys.
SearchMetrics metrics_from(const nlohmann::json& j) {
  SearchMetrics m;
  m.total_ms = j.at("total_ms");
  m.result_count = j.at("result_count");
  m.dropped_spans = j.at("dropped_spans");
  if (!j.at("trace").is_null()) {
    // Makes the trace present before any span is added, so an empty array stays distinct from null
    // when rendered again.
    m.trace.emplace();
    for (const auto& s : j["trace"]) {
      TraceSpan span{s.at("name"), s.at("start_ms"), s.at("duration_ms"), std::nullopt, {}};
      // A null parent marks a top-level span; otherwise it is read as an unsigned index.
      if (!s.at("parent").is_null()) span.parent = s["parent"].get<std::size_t>();
      for (const auto& [k, v] : s.at("counters").items()) span.counters[k] = v;
      m.trace->push_back(span);
    }
  }
  return m;
}

// The runs build on one another: each expected line depends on the index left by the run before
// it, so the order cannot change.
TEST_F(CliEndToEnd, IndexSummaryAcrossRuns) {
  ProgramRun first = index({"--exclude", "build"});
  EXPECT_EQ(first.status, 0) << first.err;
  // The three files are notes.txt, plan.md and lib.rs. Excluded files count neither as discovered
  // nor as skipped.
  EXPECT_EQ(first.out, summary(3, 3, 0, 0, 0, 0));
  EXPECT_EQ(first.err, "");
  EXPECT_TRUE(fs::is_regular_file(dir_ / "i.db"));

  EXPECT_EQ(index({"--exclude", "build"}).out, summary(3, 0, 3, 0, 0, 0));

  // Of the files now present, notes.txt has changed, new.md is new and lib.rs is untouched, while
  // plan.md is gone. That gives 3 discovered, 2 indexed, 1 unchanged and 1 removed.
  write_file(root_ / "notes.txt", "Meeting notes, longer now\n");
  fs::remove(root_ / "docs" / "plan.md");
  write_file(root_ / "new.md", "fresh words\n");
  EXPECT_EQ(index({"--exclude", "build"}).out, summary(3, 2, 1, 1, 0, 0));

  // Without the exclusion the build folder joins; .git stays excluded.
  EXPECT_EQ(index().out, summary(4, 1, 3, 0, 0, 0));
  // Excluded names compare case-insensitively; the excluded file's row goes.
  EXPECT_EQ(index({"--exclude", "nothing", "--exclude", "BUILD"}).out, summary(3, 0, 3, 1, 0, 0));
}

// Each query reaches one kind of match: the whole file name, a word of the name, a folder in the
// path, or the content. "notes" also occurs in the text of notes.txt, yet the hit is reported as a
// filename match and still carries a snippet.
TEST_F(CliEndToEnd, TextOutputOfEachLane) {
  ASSERT_EQ(index({"--exclude", "build"}).status, 0);
  struct Case {
    std::string query;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"notes.txt", at("notes.txt") + " [exact_filename]\n"},
      // CR LF in a snippet becomes two spaces, LF one.
      {"notes", at("notes.txt") + " [filename]\n  line 1\n  Meeting notes budget review on friday  alpha beta \n"},
      {"docs", at("docs/plan.md") + " [path]\n"},
      {"zebra", at("docs/plan.md") + " [content]\n  line 1\n  # Plan  Ship the zebra feature. \n"},
      {"parse_config",
       at("src/lib.rs") + " [content]\n  line 1\n  fn parse_config(path: &str) -> bool {     path.is_empty() } \n"},
      {"no-such-word-anywhere", "No matching files.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    ProgramRun run = search({c.query});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
    // Each query that matches is meant to find exactly one file.
    const int count = c.out == "No matching files.\n" ? 0 : 1;
    expect_summary_line(run.err, count);
    // Nothing may follow the summary line when no debug flag is given.
    EXPECT_TRUE(run.err.ends_with("(includes CLI initialization)\n")) << run.err;
  }
  // --performance alone changes nothing in text output.
  ProgramRun perf = search({"zebra", "--performance"});
  EXPECT_EQ(perf.out, at("docs/plan.md") + " [content]\n  line 1\n  # Plan  Ship the zebra feature. \n");
  // A single line break means the summary stands alone, with no metrics after it.
  EXPECT_EQ(std::count(perf.err.begin(), perf.err.end(), '\n'), 1) << perf.err;
}

// A file whose text cannot be extracted does not fail the index run: it is counted, stays findable
// by name, and its hit carries the reason.
TEST_F(CliEndToEnd, ExtractionFailureInTextAndJson) {
  write_file(root_ / "broken.pdf", "not a pdf at all");
  ProgramRun indexed = index({"--exclude", "build"});
  EXPECT_EQ(indexed.status, 0) << indexed.err;
  EXPECT_TRUE(indexed.out.ends_with("  Extraction failures: 1\n")) << indexed.out;

  ProgramRun text = search({"broken"});
  EXPECT_EQ(text.status, 0) << text.err;
  const std::string head = at("broken.pdf") + " [filename]\n  Text extraction unavailable: ";
  // This check and the next guard the slicing below, which takes whatever lies between the fixed
  // head and the final line break.
  ASSERT_TRUE(text.out.starts_with(head)) << text.out;
  ASSERT_TRUE(text.out.ends_with("\n"));
  // No source line and, with an empty snippet, no snippet line.
  const std::string message = text.out.substr(head.size(), text.out.size() - head.size() - 1);
  // A line break inside the message would mean that a source or snippet line had been printed
  // after it.
  EXPECT_EQ(message.find('\n'), std::string::npos) << text.out;
  expect_summary_line(text.err, 1);

  const auto parsed = nlohmann::json::parse(search({"broken", "--json"}).out);
  ASSERT_EQ(parsed.size(), 1u);
  // The reason must be the same text in both output forms.
  EXPECT_EQ(parsed[0]["extraction_error"], message);
  EXPECT_TRUE(parsed[0]["source"].is_null());
  EXPECT_EQ(parsed[0]["snippet"], "");
}

// Covers the same four kinds of match as the text test, and checks the layout of the JSON as well
// as its values.
TEST_F(CliEndToEnd, JsonOutputOfEachLane) {
  ASSERT_EQ(index({"--exclude", "build"}).status, 0);
  struct Case {
    std::string query;
    std::string path;
    std::string match_kind;
    bool has_source;
  };
  const std::vector<Case> cases = {{"notes.txt", "notes.txt", "exact_filename", false},
                                   {"notes", "notes.txt", "filename", true},
                                   {"docs", "docs/plan.md", "path", false},
                                   {"zebra", "docs/plan.md", "content", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    ProgramRun run = search({c.query, "--json"});
    EXPECT_EQ(run.status, 0);
    // In JSON mode the timing summary is not written at all.
    EXPECT_EQ(run.err, "");
    const auto parsed = nlohmann::json::parse(run.out);
    // Stops the test before parsed[0] is used on an empty array.
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0]["path"], at(c.path));
    EXPECT_EQ(parsed[0]["filename"], fs::path(c.path).filename().string());
    EXPECT_EQ(parsed[0]["match_kind"], c.match_kind);
    EXPECT_TRUE(parsed[0]["extraction_error"].is_null());
    if (c.has_source)
      EXPECT_EQ(parsed[0]["source"], (nlohmann::json{{"kind", "line"}, {"number", 1}}));
    else
      EXPECT_TRUE(parsed[0]["source"].is_null());
    // Byte for byte the pretty form of the same hits, and one line break.
    EXPECT_EQ(run.out, render_hits_json(hits_from(parsed)).value() + "\n");
    // The comparison above renders with the program's own function, so it would not notice a
    // changed indent. This pins it: two spaces for a hit in the array, four for its fields.
    EXPECT_NE(run.out.find("\n    \"source\": "), std::string::npos);
  }
  ProgramRun none = search({"no-such-word-anywhere", "--json"});
  // No hits is still a success and prints an empty array, not the "No matching files." text.
  EXPECT_EQ(none.out, "[]\n");
  EXPECT_EQ(none.err, "");
}

// Goes through the performance flags in JSON and then text form. --performance adds the totals,
// and --debug-performance also fills in the trace.
TEST_F(CliEndToEnd, PerformanceReports) {
  ASSERT_EQ(index({"--exclude", "build"}).status, 0);

  ProgramRun basic = search({"zebra", "--json", "--performance"});
  EXPECT_EQ(basic.err, "");
  auto report = nlohmann::json::parse(basic.out);
  // The two members are results and metrics.
  EXPECT_EQ(report.size(), 2u);
  // Without the debug flag the trace is present as null, not left out.
  EXPECT_TRUE(report["metrics"]["trace"].is_null());
  EXPECT_EQ(report["metrics"]["result_count"], 1);
  EXPECT_GT(report["metrics"]["total_ms"].get<double>(), 0.0);
  EXPECT_EQ(basic.out,
            render_search_report_json(hits_from(report["results"]), metrics_from(report["metrics"])).value() + "\n");

  ProgramRun empty = search({"no-such-word-anywhere", "--json", "--performance"});
  // Fixes key order, indentation and the empty array for a search without hits. Only the elapsed
  // time varies, and its character class allows an exponent such as 5e-05.
  static const std::regex empty_report(
      "\\{\n  \"results\": \\[\\],\n  \"metrics\": \\{\n    \"total_ms\": [0-9.e-]+,\n    \"result_count\": 0,\n"
      "    \"trace\": null,\n    \"dropped_spans\": 0\n  \\}\n\\}\n");
  // regex_match requires the pattern to cover the whole output, so nothing may precede or follow
  // the object.
  EXPECT_TRUE(std::regex_match(empty.out, empty_report)) << empty.out;

  ProgramRun debug = search({"zebra", "--json", "--debug-performance"});
  EXPECT_EQ(debug.err, "");
  report = nlohmann::json::parse(debug.out);
  // Refers into report, so report must not be assigned again while trace is in use.
  const auto& trace = report["metrics"]["trace"];
  ASSERT_TRUE(trace.is_array());
  // The checks below index the first two spans; more may follow them.
  ASSERT_GE(trace.size(), 2u);
  EXPECT_EQ(trace[0]["name"], "cli.index_open");
  EXPECT_TRUE(trace[0]["parent"].is_null());
  // A span without counters prints an empty object, not null.
  EXPECT_EQ(trace[0]["counters"], nlohmann::json::object());
  EXPECT_EQ(trace[1]["name"], "lexical.search");
  EXPECT_TRUE(trace[1]["parent"].is_null());
  // The total covers the open, the search and the release.
  const double search_end = trace[1]["start_ms"].get<double>() + trace[1]["duration_ms"].get<double>();
  // If the search span starts at 2.0 ms and lasts 3.5 ms, it ends at 5.5 ms and the total may not
  // be smaller.
  EXPECT_GE(report["metrics"]["total_ms"].get<double>(), search_end);
  EXPECT_EQ(debug.out,
            render_search_report_json(hits_from(report["results"]), metrics_from(report["metrics"])).value() + "\n");

  // Text mode: the summary line, then the metrics JSON, on standard error.
  ProgramRun text = search({"zebra", "--debug-performance"});
  EXPECT_EQ(text.out, at("docs/plan.md") + " [content]\n  line 1\n  # Plan  Ship the zebra feature. \n");
  expect_summary_line(text.err, 1);
  // The summary ends at the first line break, so the metrics begin one character later.
  const auto json_start = text.err.find('\n') + 1;
  const std::string metrics_text = text.err.substr(json_start);
  ASSERT_TRUE(metrics_text.starts_with("{\n  \"total_ms\": ")) << text.err;
  const auto metrics = nlohmann::json::parse(metrics_text);
  EXPECT_EQ(metrics["trace"][0]["name"], "cli.index_open");
  // Rendering the parsed metrics again must give the same bytes, which also shows that no field is
  // lost on the way.
  EXPECT_EQ(metrics_text, render_metrics_json(metrics_from(metrics)).value() + "\n");
}

// With build excluded, the three usual files plus empty.txt make 4. The empty file is indexed but
// has no text to search, so the content count stays at 3.
TEST_F(CliEndToEnd, Stats) {
  write_file(root_ / "empty.txt", "");
  ASSERT_EQ(index({"--exclude", "build"}).status, 0);
  ProgramRun text = trovex({"stats", "--db", "i.db"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, "Files: 4  Files with searchable content: 3\n");
  EXPECT_EQ(text.err, "");
  ProgramRun json = trovex({"stats", "--json", "--db", "i.db"});
  EXPECT_EQ(json.out, "{\n  \"files\": 4,\n  \"content_files\": 3\n}\n");
  EXPECT_EQ(json.err, "");
}

// Runs the failures in two rounds, before and after a successful index run, and compares the full
// report each time. The first round shows which check comes first, the second the errors raised
// once the index file is in place.
TEST_F(CliEndToEnd, ErrorReportsAndStatuses) {
  // The path appears as it was typed, not made absolute.
  const std::string missing_index =
      "Error: Index missing.db does not exist; run `trovex index --db <path> --root <folder>` first\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The two index cases stand last: they create i.db although they fail, while the cases before
  // them run with no index file present.
  const std::vector<Case> before_index = {
      // The empty-query check comes before the index check.
      {{"search", "--db", "missing.db", " \t "}, "Error: Search text cannot be empty\n"},
      {{"search", "--db", "missing.db", ""}, "Error: Search text cannot be empty\n"},
      {{"search", "--db", "missing.db", "x"}, missing_index},
      {{"search", "--db", "missing.db", "x", "--json"}, missing_index},
      {{"stats", "--db", "missing.db"}, missing_index},
      {{"stats", "--db", "missing.db", "--json"}, missing_index},
      {{"mcp", "--db", "missing.db"}, missing_index},
      {{"embed", "--db", "missing.db", "--model-dir", "m", "--embedding-worker", "w"}, missing_index},
      // A directory is not an index file.
      {{"stats", "--db", "root"}, "Error: Index root does not exist; run `trovex index --db <path> --root <folder>` first\n"},
      // Paths are shown lossily.
      {{"stats", "--db", "\xff.db"},
       "Error: Index \xef\xbf\xbd.db does not exist; run `trovex index --db <path> --root <folder>` first\n"},
      // Setup fails before any request when its directory cannot be made
      // (its own tests, with a hub and a proxy, cover the rest).
      {{"setup", "--model-dir", "root/notes.txt"},
       "Setting up Google EmbeddingGemma 2; cached assets are reused (865 MB maximum download).\n"
       "Error: create model cache directory\n\nCaused by:\n    Not a directory (os error 20)\n"},
      {{"index", "--db", "i.db", "--root", "root/notes.txt"},
       "Error: Cannot index folder root/notes.txt\n\nCaused by:\n    index root must be a directory\n"},
      {{"index", "--db", "i.db", "--root", "absent"},
       "Error: Cannot index folder absent\n\nCaused by:\n    0: resolve index root\n    1: No such file or directory "
       "(os error 2)\n"},
  };
  for (const auto& c : before_index) {
    SCOPED_TRACE(c.err);
    ProgramRun run = trovex(c.args);
    // These are failures of a command, not of the command line, hence 1 and not 2.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
  // Only index creates the file: it exists after the failed index runs above.
  EXPECT_FALSE(fs::exists(dir_ / "missing.db"));
  // The replacement character belongs to the message only; the name on disk would hold the raw
  // byte.
  EXPECT_FALSE(fs::exists(dir_ / "\xff.db"));
  // The index command opens its database before it looks at the root.
  EXPECT_TRUE(fs::is_regular_file(dir_ / "i.db"));

  // Brings the index to a usable state for the second round.
  ASSERT_EQ(index().status, 0);
  // The size 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold. The long
  // query is 4,097 bytes between two spaces. The limit counts without those spaces, since the
  // 4,096-byte query after the loop is 4,098 bytes as typed and still passes.
  const std::vector<Case> after_index = {
      {{"search", "--db", "i.db", "x", "--min-size", "10", "--max-size", "5"},
       "Error: Search failed\n\nCaused by:\n    minimum size exceeds maximum size\n"},
      {{"search", "--db", "i.db", "x", "--modified-after-ms", "10", "--modified-before-ms=-5"},
       "Error: Search failed\n\nCaused by:\n    modified-after exceeds modified-before\n"},
      {{"search", "--db", "i.db", "x", "--min-duration-ms", "10", "--max-duration-ms", "9"},
       "Error: Search failed\n\nCaused by:\n    Minimum duration exceeds maximum duration\n"},
      {{"search", "--db", "i.db", "x", "--folder", "absent"},
       "Error: Search failed\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {{"search", "--db", "i.db", "x", "--min-size", "9223372036854775808"},
       "Error: Search failed\n\nCaused by:\n    0: minimum size exceeds supported range\n    1: number too large to "
       "fit in target type\n"},
      {{"search", "--db", "i.db", "x", "--max-size", "9223372036854775808"},
       "Error: Search failed\n\nCaused by:\n    0: maximum size exceeds supported range\n    1: number too large to "
       "fit in target type\n"},
      {{"search", "--db", "i.db", " " + std::string(4097, 'q') + " ", "--json"},
       "Error: Search failed\n\nCaused by:\n    query exceeds 4096 bytes\n"},
      // The hybrid open's own error, without a context of the command's.
      {{"search", "--db", "i.db", "x", "--model-dir", "m", "--embedding-worker", "w"},
       "Error: Missing Google EmbeddingGemma 2 model m/embeddinggemma-2-Q8_0.gguf; run explicit model setup "
       "first\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      // Standard input is empty: the client never initializes the connection.
      {{"mcp", "--db", "i.db"},
       "trovex MCP ready: lexical_only mode; stdio only\nError: MCP initialization failed\n\nCaused by:\n    input "
       "ended before the client initialized the connection\n"},
      // The runtime's own error, without a context of the command's.
      {{"embed", "--db", "i.db", "--model-dir", "m", "--embedding-worker", "w"},
       "Error: Missing Google EmbeddingGemma 2 model m/embeddinggemma-2-Q8_0.gguf; run explicit model setup "
       "first\n\nCaused by:\n    No such file or directory (os error 2)\n"},
  };
  for (const auto& c : after_index) {
    SCOPED_TRACE(c.err);
    ProgramRun run = trovex(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
  // A query of exactly 4,096 bytes inside spaces is accepted.
  EXPECT_EQ(search({" " + std::string(4096, 'q') + " ", "--json"}).out, "[]\n");

  // A regular file, so it passes the existence check and fails only when it is opened as a
  // database.
  write_file(dir_ / "garbage.db", "this is not an index file, just text padding it out");
  ProgramRun garbage = trovex({"stats", "--db", "garbage.db"});
  EXPECT_EQ(garbage.status, 1);
  // Only the start is compared, which leaves the wording of the underlying cause open.
  EXPECT_TRUE(garbage.err.starts_with("Error: Cannot open index garbage.db\n\nCaused by:\n")) << garbage.err;
  // The failed open must leave a foreign file's bytes as they were.
  EXPECT_EQ(read_file(dir_ / "garbage.db"), "this is not an index file, just text padding it out");
}

// These runs end in the parser, so no subcommand is started and the status comes from ParseExit.
TEST_F(CliEndToEnd, CommandLineExits) {
  // No arguments count as a usage error: the help screen goes to standard error with status 2.
  ProgramRun bare = trovex({});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_TRUE(bare.err.starts_with("Search your local files offline\n\nUsage: trovex <COMMAND>\n")) << bare.err;

  ProgramRun help = trovex({"--help"});
  EXPECT_EQ(help.status, 0);
  // The text is the same as for the bare call; asking for it changes the stream and the status.
  EXPECT_EQ(help.out, bare.err);
  EXPECT_EQ(help.err, "");

  ProgramRun version = trovex({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "trovex 0.1.0\n");

  // Zero lies just below the accepted range of 1 to 1000.
  ProgramRun usage = trovex({"search", "--db", "i.db", "x", "--limit", "0"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_EQ(usage.err,
            "error: invalid value '0' for '--limit <LIMIT>': 0 is not in 1..=1000\n\n"
            "For more information, try '--help'.\n");
  EXPECT_FALSE(fs::exists(dir_ / "i.db"));
}

// Writes to /dev/full fail with "no space left", which makes it possible to test a failed output
// without filling a disk.
TEST_F(CliEndToEnd, FailedWriteToStandardOutput) {
  // The device does not exist on every platform.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  ASSERT_EQ(index().status, 0);
  const std::string report =
      "Error: Cannot write to standard output\n\nCaused by:\n    No space left on device (os error 28)\n";
  // Help and version text is written by run_program itself, the rest by the subcommands. Both
  // routes must end in the same report.
  const std::vector<std::vector<std::string>> commands = {{"--help"},
                                                           {"--version"},
                                                           {"help", "search"},
                                                           {"stats", "--db", "i.db"},
                                                           {"search", "--db", "i.db", "zebra"},
                                                           {"search", "--db", "i.db", "zebra", "--json"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(args.front() + " " + args.back());
    ProgramRun run = trovex(args, "/dev/full");
    // Applies to help and version too, which would otherwise exit with 0.
    EXPECT_EQ(run.status, 1);
    // Nothing follows the failed output: no summary line, only the report.
    EXPECT_EQ(run.err, report);
  }
}

}  // namespace
}  // namespace trovex
