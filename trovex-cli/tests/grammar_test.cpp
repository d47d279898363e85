// The command-line grammar: argv in, parsed command, usage error, help or
// version out, with the exit status each ends with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trovex-cli/parser.h"

namespace trovex {
namespace {

// The expected ending of a command line. kParsed means the parser returned a command; the other
// three mean it returned a ParseExit, and they pair with that type's kUsageError, kHelp and
// kVersion kinds.
enum class Outcome { kParsed, kUsage, kHelp, kVersion };

// One table row. How text is compared depends on outcome: as a prefix for usage errors, as a
// substring for help and as the whole output for version. Rows that should parse leave it empty,
// and the loop does not read it for them.
struct GrammarCase {
  std::vector<std::string> argv;  // without the program path
  Outcome outcome;
  // Usage errors: the first line(s) of the report; help: a text the screen holds.
  std::string text = {};
};

// Puts a program path in front, because parse_command_line expects the program at index 0. The
// last component of that path supplies the name trovex in the expected usage lines. argv is taken
// by value, so the insertion changes this copy and not the caller's table row.
ParseOutcome parse(std::vector<std::string> argv) {
  argv.insert(argv.begin(), "/usr/local/bin/trovex");
  return parse_command_line(argv);
}

// Builds the label shown with a failing row. The brackets keep blanks and empty arguments visible:
// {"search", "hello world"} gives "trovex [search] [hello world]", and an empty argument shows as
// [].
std::string describe(const std::vector<std::string>& argv) {
  std::string out = "trovex";
  for (const auto& a : argv) out += " [" + a + "]";
  return out;
}

// A complete search command with both required parts, the database and the query. A row built on
// it therefore fails because of what it adds. The query slot is already filled, so another
// positional would be refused as unexpected.
const std::vector<std::string> kSearch = {"search", "--db", "i.db", "q"};

// Appends extra to a copy of kSearch, so options land after the query: search_with({"--limit",
// "5"}) gives search --db i.db q --limit 5. Option names must therefore be recognised after a
// positional too.
std::vector<std::string> search_with(std::vector<std::string> extra) {
  std::vector<std::string> argv = kSearch;
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// A separate argument that starts with a dash is read as an option, so "--limit -1" reports an
// unexpected argument, while "--limit=-1" reaches the number check and fails on the range. A lone
// "-" counts as a value, and "--" turns what follows into positionals. An empty --db counts as
// missing, yet an empty query is accepted.
TEST(Grammar, TableOfCommandLines) {
  // Numeric rows sit on both sides of a limit. A value that fits the parsed type but not the
  // option gives "is not in", as 70000 does for --limit; one that overflows 64 bits gives "too
  // large" or "too small". Pair rows give one half, such as --model-dir, and expect the report to
  // name the other half. --min-size 10 with --max-size 5 parses, because the grammar does not
  // compare two options with each other.
  const std::vector<GrammarCase> cases = {
      // Top level.
      {{"--help"}, Outcome::kHelp, "Commands:"},
      {{"-h"}, Outcome::kHelp, "Commands:"},
      {{"help"}, Outcome::kHelp, "Commands:"},
      {{"--version"}, Outcome::kVersion, "trovex 0.1.0\n"},
      {{"-V"}, Outcome::kVersion, "trovex 0.1.0\n"},
      {{"--db", "index.db", "search", "x"}, Outcome::kUsage, "error: unexpected argument '--db' found\n"},
      {{"serch"}, Outcome::kUsage, "error: unrecognized subcommand 'serch'\n\n  tip: a similar subcommand exists: 'search'\n"},
      {{"Search"}, Outcome::kUsage, "error: unrecognized subcommand 'Search'\n"},
      {{"sea"}, Outcome::kUsage, "error: unrecognized subcommand 'sea'\n"},
      {{"-"}, Outcome::kUsage, "error: unrecognized subcommand '-'\n"},
      {{"--version=1"}, Outcome::kUsage, "error: unexpected value '1' for '--version' found; no more were expected\n"},
      {{"search", "--version"}, Outcome::kUsage, "error: unexpected argument '--version' found\n"},
      {{"search", "-V"}, Outcome::kUsage, "error: unexpected argument '-V' found\n"},
      // help with subcommand names.
      {{"help", "search"}, Outcome::kHelp, "Search filenames and indexed document content\n"},
      {{"help", "stats"}, Outcome::kHelp, "Show the indexed file and content counts\n"},
      {{"help", "help"}, Outcome::kHelp, "Usage: trovex help [COMMAND]...\n"},
      {{"help", "nope"}, Outcome::kUsage, "error: unrecognized subcommand 'nope'\n"},
      {{"help", "search", "extra"}, Outcome::kUsage, "error: unrecognized subcommand 'extra'\n"},
      {{"search", "--help"}, Outcome::kHelp, "Usage: trovex search [OPTIONS] --db <DB> <QUERY>\n"},
      {{"search", "-h"}, Outcome::kHelp, "Arguments:\n"},
      {{"index", "--help=1"}, Outcome::kUsage, "error: unexpected value '1' for '--help' found; no more were expected\n"},
      // Positional query.
      {{"search", "--db", "i.db", "hello", "world"}, Outcome::kUsage, "error: unexpected argument 'world' found\n"},
      {{"search", "--db", "i.db", "hello world"}, Outcome::kParsed},
      {{"search", "hello world", "--db", "i.db"}, Outcome::kParsed},
      {{"search", "--db", "i.db", "--", "-dash"}, Outcome::kParsed},
      {{"search", "--db", "i.db", "-dash"}, Outcome::kUsage, "error: unexpected argument '-dash' found\n"},
      {{"search", "--db", "i.db", "--", "a", "b"}, Outcome::kUsage, "error: unexpected argument 'b' found\n"},
      {{"search", "--db", "i.db", "-"}, Outcome::kParsed},
      {{"search", "--db", "i.db", ""}, Outcome::kParsed},
      {{"index", "--db", "d", "--root", "r", "extra"}, Outcome::kUsage, "error: unexpected argument 'extra' found\n"},
      // Unknown options.
      {search_with({"--limt", "5"}), Outcome::kUsage,
       "error: unexpected argument '--limt' found\n\n  tip: a similar argument exists: '--limit'\n"},
      {search_with({"--LIMIT", "5"}), Outcome::kUsage, "error: unexpected argument '--LIMIT' found\n"},
      {search_with({"--lim=5"}), Outcome::kUsage, "error: unexpected argument '--lim=5' found\n"},
      {search_with({"-l"}), Outcome::kUsage, "error: unexpected argument '-l' found\n"},
      // Limit: u16 in 1..=1000, parsed as signed 64-bit then range-checked.
      {search_with({"--limit", "1000"}), Outcome::kParsed},
      {search_with({"--limit", "1"}), Outcome::kParsed},
      {search_with({"--limit", "0"}), Outcome::kUsage, "error: invalid value '0' for '--limit <LIMIT>': 0 is not in 1..=1000\n"},
      {search_with({"--limit", "1001"}), Outcome::kUsage, "error: invalid value '1001' for '--limit <LIMIT>': 1001 is not in 1..=1000\n"},
      {search_with({"--limit", "70000"}), Outcome::kUsage, "error: invalid value '70000' for '--limit <LIMIT>': 70000 is not in 1..=1000\n"},
      {search_with({"--limit=-1"}), Outcome::kUsage, "error: invalid value '-1' for '--limit <LIMIT>': -1 is not in 1..=1000\n"},
      {search_with({"--limit", "-1"}), Outcome::kUsage, "error: unexpected argument '-1' found\n"},
      {search_with({"--limit", "0x10"}), Outcome::kUsage, "error: invalid value '0x10' for '--limit <LIMIT>': invalid digit found in string\n"},
      {search_with({"--limit", "12abc"}), Outcome::kUsage, "error: invalid value '12abc' for '--limit <LIMIT>': invalid digit found in string\n"},
      {search_with({"--limit", " 5"}), Outcome::kUsage, "error: invalid value ' 5' for '--limit <LIMIT>': invalid digit found in string\n"},
      {search_with({"--limit", "1_0"}), Outcome::kUsage, "error: invalid value '1_0' for '--limit <LIMIT>': invalid digit found in string\n"},
      {search_with({"--limit", "5.0"}), Outcome::kUsage, "error: invalid value '5.0' for '--limit <LIMIT>': invalid digit found in string\n"},
      {search_with({"--limit=+"}), Outcome::kUsage, "error: invalid value '+' for '--limit <LIMIT>': invalid digit found in string\n"},
      {search_with({"--limit="}), Outcome::kUsage, "error: invalid value '' for '--limit <LIMIT>': cannot parse integer from empty string\n"},
      {search_with({"--limit", "99999999999999999999"}), Outcome::kUsage,
       "error: invalid value '99999999999999999999' for '--limit <LIMIT>': number too large to fit in target type\n"},
      {search_with({"--limit=-99999999999999999999"}), Outcome::kUsage,
       "error: invalid value '-99999999999999999999' for '--limit <LIMIT>': number too small to fit in target type\n"},
      {search_with({"--limit", "5", "--limit", "6"}), Outcome::kUsage,
       "error: the argument '--limit <LIMIT>' cannot be used multiple times\n"},
      // u32 without a stated range: 0..=4294967295, checked as signed 64-bit.
      {search_with({"--min-duration-ms=-1"}), Outcome::kUsage,
       "error: invalid value '-1' for '--min-duration-ms <MIN_DURATION_MS>': -1 is not in 0..=4294967295\n"},
      {search_with({"--max-duration-ms", "4294967296"}), Outcome::kUsage,
       "error: invalid value '4294967296' for '--max-duration-ms <MAX_DURATION_MS>': 4294967296 is not in 0..=4294967295\n"},
      {search_with({"--max-duration-ms", "4294967295"}), Outcome::kParsed},
      // u64: parsed as unsigned 64-bit, so a minus sign is an invalid digit.
      {search_with({"--min-size=-1"}), Outcome::kUsage,
       "error: invalid value '-1' for '--min-size <MIN_SIZE>': invalid digit found in string\n"},
      {search_with({"--max-size", "18446744073709551616"}), Outcome::kUsage,
       "error: invalid value '18446744073709551616' for '--max-size <MAX_SIZE>': number too large to fit in target type\n"},
      {search_with({"--max-size", "18446744073709551615", "--min-size", "10"}), Outcome::kParsed},
      {search_with({"--min-size", "10", "--max-size", "5"}), Outcome::kParsed},
      // i64.
      {search_with({"--modified-after-ms=-86400000"}), Outcome::kParsed},
      {search_with({"--modified-after-ms", "-86400000"}), Outcome::kUsage,
       "error: unexpected argument '-86400000' found\n"},
      {search_with({"--modified-before-ms=-9223372036854775808"}), Outcome::kParsed},
      {search_with({"--modified-before-ms=-9223372036854775809"}), Outcome::kUsage,
       "error: invalid value '-9223372036854775809' for '--modified-before-ms <MODIFIED_BEFORE_MS>': number too small to fit in target type\n"},
      {search_with({"--modified-before-ms", "9223372036854775808"}), Outcome::kUsage,
       "error: invalid value '9223372036854775808' for '--modified-before-ms <MODIFIED_BEFORE_MS>': number too large to fit in target type\n"},
      // cpu threads: u8 in 1..=8.
      {search_with({"--cpu-threads", "8"}), Outcome::kParsed},
      {search_with({"--cpu-threads", "9"}), Outcome::kUsage,
       "error: invalid value '9' for '--cpu-threads <CPU_THREADS>': 9 is not in 1..=8\n"},
      {search_with({"--cpu-threads", "0"}), Outcome::kUsage,
       "error: invalid value '0' for '--cpu-threads <CPU_THREADS>': 0 is not in 1..=8\n"},
      {{"mcp", "--db", "d", "--cpu-threads", "300"}, Outcome::kUsage,
       "error: invalid value '300' for '--cpu-threads <CPU_THREADS>': 300 is not in 1..=8\n"},
      // Flags.
      {search_with({"--json"}), Outcome::kParsed},
      {search_with({"--json=true"}), Outcome::kUsage,
       "error: unexpected value 'true' for '--json' found; no more were expected\n"},
      {search_with({"--json=false"}), Outcome::kUsage,
       "error: unexpected value 'false' for '--json' found; no more were expected\n"},
      {search_with({"--json", "--json"}), Outcome::kUsage, "error: the argument '--json' cannot be used multiple times\n"},
      {{"stats", "--db", "d", "--json"}, Outcome::kParsed},
      {{"stats", "--db", "d", "--db", "e"}, Outcome::kUsage, "error: the argument '--db <DB>' cannot be used multiple times\n"},
      // Values and empty paths.
      {{"stats", "--db"}, Outcome::kUsage, "error: a value is required for '--db <DB>' but none was supplied\n"},
      {{"stats", "--db="}, Outcome::kUsage, "error: a value is required for '--db <DB>' but none was supplied\n"},
      {{"stats", "--db", ""}, Outcome::kUsage, "error: a value is required for '--db <DB>' but none was supplied\n"},
      {{"stats", "--db", "--json"}, Outcome::kUsage, "error: a value is required for '--db <DB>' but none was supplied\n"},
      {{"stats", "--db", "-"}, Outcome::kParsed},
      {{"stats", "--db=--json"}, Outcome::kParsed},
      {{"stats", "--db", "\xff\xfe.db"}, Outcome::kParsed},
      // Text values must be valid UTF-8.
      {{"search", "--db", "d", "caf\xe9"}, Outcome::kUsage, "error: invalid UTF-8 was detected in one or more arguments\n"},
      {{"index", "--db", "d", "--root", "r", "--exclude", "\xc3"}, Outcome::kUsage,
       "error: invalid UTF-8 was detected in one or more arguments\n"},
      {search_with({"--extension=\xff"}), Outcome::kUsage, "error: invalid UTF-8 was detected in one or more arguments\n"},
      {search_with({"--folder", "\xff"}), Outcome::kParsed},
      // Required arguments and pairs.
      {{"search", "q"}, Outcome::kUsage, "error: the following required arguments were not provided:\n  --db <DB>\n"},
      {{"search"}, Outcome::kUsage,
       "error: the following required arguments were not provided:\n  --db <DB>\n  <QUERY>\n\nUsage: trovex search [OPTIONS] --db <DB> <QUERY>\n"},
      {{"index", "--db", "d"}, Outcome::kUsage, "error: the following required arguments were not provided:\n  --root <ROOT>\n"},
      {search_with({"--model-dir", "m"}), Outcome::kUsage,
       "error: the following required arguments were not provided:\n  --embedding-worker <EMBEDDING_WORKER>\n"},
      {search_with({"--embedding-worker", "w"}), Outcome::kUsage,
       "error: the following required arguments were not provided:\n  --model-dir <MODEL_DIR>\n"},
      {search_with({"--embedding-worker", "w", "--model-dir", "m"}), Outcome::kParsed},
      {{"mcp", "--db", "d", "--model-dir", "m"}, Outcome::kUsage,
       "error: the following required arguments were not provided:\n  --embedding-worker <EMBEDDING_WORKER>\n"},
      {{"mcp", "--db", "d"}, Outcome::kParsed},
      {{"embed", "--db", "d", "--model-dir", "m"}, Outcome::kUsage,
       "error: the following required arguments were not provided:\n  --embedding-worker <EMBEDDING_WORKER>\n"},
      {{"embed", "--db", "d", "--embedding-worker", "w"}, Outcome::kUsage,
       "error: the following required arguments were not provided:\n  --model-dir <MODEL_DIR>\n"},
      {{"embed", "--db", "d", "--model-dir", "m", "--embedding-worker", "w", "--ffmpeg", "f"}, Outcome::kUsage,
       "error: the following required arguments were not provided:\n  --ffprobe <FFPROBE>\n"},
      {{"embed", "--db", "d", "--model-dir", "m", "--embedding-worker", "w", "--ffprobe", "p"}, Outcome::kUsage,
       "error: the following required arguments were not provided:\n  --ffmpeg <FFMPEG>\n"},
      {{"embed", "--db", "d", "--model-dir", "m", "--embedding-worker", "w", "--ffprobe", "p", "--ffmpeg", "f",
        "--text-only"},
       Outcome::kParsed},
      {{"setup"}, Outcome::kParsed},
      {{"setup", "--model-dir", "m"}, Outcome::kParsed},
      // Only --exclude repeats.
      {{"index", "--db", "d", "--root", "r", "--exclude", "a", "--exclude=b"}, Outcome::kParsed},
      {{"index", "--db", "d", "--root", "r", "--root", "s"}, Outcome::kUsage,
       "error: the argument '--root <ROOT>' cannot be used multiple times\n"},
  };

  for (const auto& c : cases) {
    // Adds the command line to failures raised in this iteration. Without it a failing check would
    // point at a source line that all rows share.
    SCOPED_TRACE(describe(c.argv));
    const ParseOutcome outcome = parse(c.argv);
    if (c.outcome == Outcome::kParsed) {
      // The row should have parsed, so the parser's own report goes into the failure message and
      // shows why it was refused. The parsed values are not looked at here; the tests built on
      // parsed() do that.
      if (const auto* exit = std::get_if<ParseExit>(&outcome)) ADD_FAILURE() << exit->text;
      continue;
    }
    // get_if returns null when the outcome holds a parsed command. That case has to be reported
    // and skipped here, because the switch below dereferences exit without asking again.
    const auto* exit = std::get_if<ParseExit>(&outcome);
    if (exit == nullptr) {
      ADD_FAILURE() << "parsed, expected an exit";
      continue;
    }
    switch (c.outcome) {
      case Outcome::kUsage:
        EXPECT_EQ(exit->kind, ParseExit::Kind::kUsageError);
        EXPECT_TRUE(exit->to_stderr());
        EXPECT_EQ(exit->exit_status(), 2);
        // Compares just the opening of the report. substr stops at the end of a shorter report
        // instead of throwing, so a truncated report shows up as a mismatch. A row whose text ends
        // after the first line leaves open what comes next, such as a tip or a usage block.
        EXPECT_EQ(exit->text.substr(0, c.text.size()), c.text) << exit->text;
        // The leading newline requires the hint to begin on a line of its own, and ends_with
        // requires it to be the last thing printed, also after a tip or a list of missing
        // arguments.
        EXPECT_TRUE(exit->text.ends_with("\nFor more information, try '--help'.\n")) << exit->text;
        break;
      case Outcome::kHelp:
        EXPECT_EQ(exit->kind, ParseExit::Kind::kHelp);
        // Help that was asked for is a normal result, so it goes to stdout with status 0. The same
        // screen shown for an empty command line is an error, which
        // NoArgumentIsTopHelpAsUsageError checks.
        EXPECT_FALSE(exit->to_stderr());
        EXPECT_EQ(exit->exit_status(), 0);
        // A match anywhere is enough here, since a row only has to show that the right screen came
        // up. The layout is checked by the help screen tests.
        EXPECT_NE(exit->text.find(c.text), std::string::npos) << exit->text;
        break;
      case Outcome::kVersion:
        EXPECT_EQ(exit->kind, ParseExit::Kind::kVersion);
        EXPECT_FALSE(exit->to_stderr());
        EXPECT_EQ(exit->exit_status(), 0);
        // Compared in full, so nothing may stand before or after the name, the version number and
        // the newline.
        EXPECT_EQ(exit->text, c.text);
        break;
      // Rows of this kind have left the iteration before the switch. The label keeps the switch
      // complete over Outcome, so a compiler can still warn when a new enumerator is not handled.
      case Outcome::kParsed:
        break;
    }
  }
}

// Parses argv and returns the command struct T. When parsing ends in an exit, or in a different
// subcommand, it records a failure and returns a default-built T, so the caller goes on with
// default values instead of an exception. T must therefore be default-constructible and copyable.
template <class T>
T parsed(std::vector<std::string> argv) {
  ParseOutcome outcome = parse(std::move(argv));
  if (auto* exit = std::get_if<ParseExit>(&outcome)) {
    ADD_FAILURE() << exit->text;
    return T{};
  }
  // The ParseExit case has already returned, so the Cli can be taken out directly. get_if then
  // tells whether its command is a T or belongs to another subcommand.
  const auto* command = std::get_if<T>(&std::get<Cli>(outcome).command);
  if (command == nullptr) {
    ADD_FAILURE() << "another subcommand";
    return T{};
  }
  // Returns a copy, because command points into outcome, which is destroyed when this function
  // ends.
  return *command;
}

// std::get throws std::bad_variant_access if --help should ever parse as a command, which ends the
// calling test as a failure.
std::string help_of_top() { return std::get<ParseExit>(parse({"--help"})).text; }

// With no arguments the user gets the same text as for --help, but on stderr and with status 2, so
// a script can tell the two apart by status. The equality also means that the "For more
// information" line of other usage errors is absent here.
TEST(Grammar, NoArgumentIsTopHelpAsUsageError) {
  const ParseOutcome outcome = parse({});
  const auto& exit = std::get<ParseExit>(outcome);
  EXPECT_TRUE(exit.to_stderr());
  EXPECT_EQ(exit.exit_status(), 2);
  EXPECT_EQ(exit.text, help_of_top());
}

TEST(Grammar, SearchValuesAndDefaults) {
  // The query comes before --db here and after the options in the second command line, so both
  // orders are covered.
  const auto plain = parsed<cli::Search>({"search", "hello world", "--db", "i.db"});
  EXPECT_EQ(plain.db, "i.db");
  EXPECT_EQ(plain.query, "hello world");
  // The defaults of 20 results and 1 thread also appear as "[default: ...]" in the expected help
  // screen, so a change to either has to be made in both places.
  EXPECT_EQ(plain.limit, 20);
  EXPECT_EQ(plain.cpu_threads, 1);
  EXPECT_FALSE(plain.json || plain.performance || plain.debug_performance || plain.code_only);
  // These fields are tested for presence, not for value. An option that was left out must stay
  // unset, so that later code can tell it from an explicit 0 or an empty text.
  EXPECT_FALSE(plain.folder || plain.extension || plain.min_size || plain.max_size || plain.min_duration_ms ||
               plain.max_duration_ms || plain.modified_after_ms || plain.modified_before_ms || plain.model_dir ||
               plain.embedding_worker);

  // Uses both "--db=i.db" and the form with a space, and puts several numbers at their upper
  // limit: 4294967295 for 32 bits, 18446744073709551615 for 64 bits and 8 for threads.
  // --modified-after-ms needs the "=" form because its value starts with a dash. The final "--"
  // lets "-q" become the query instead of an unknown option.
  const auto full = parsed<cli::Search>(
      {"search", "--db=i.db", "--limit", "010", "--json", "--performance", "--debug-performance", "--folder",
       "/tmp/x", "--code-only", "--extension", ".rs", "--min-size", "+1", "--max-size", "18446744073709551615",
       "--min-duration-ms", "0", "--max-duration-ms", "4294967295", "--modified-after-ms=-86400000",
       "--modified-before-ms", "5", "--model-dir", "m", "--embedding-worker", "w", "--cpu-threads", "8", "--",
       "-q"});
  EXPECT_EQ(full.limit, 10);  // decimal, never octal
  EXPECT_EQ(full.query, "-q");
  EXPECT_TRUE(full.json && full.performance && full.debug_performance && full.code_only);
  EXPECT_EQ(full.folder, std::filesystem::path("/tmp/x"));
  EXPECT_EQ(full.extension, ".rs");
  // The unsigned parser accepts a leading plus, so "+1" gives 1, although it rejects a leading
  // minus as an invalid digit.
  EXPECT_EQ(full.min_size, 1u);
  EXPECT_EQ(full.max_size, 18446744073709551615u);
  // An explicit 0 is a set value. Comparing an unset optional with 0u would fail, so this also
  // proves that the option was recorded.
  EXPECT_EQ(full.min_duration_ms, 0u);
  EXPECT_EQ(full.max_duration_ms, 4294967295u);
  EXPECT_EQ(full.modified_after_ms, -86400000);
  EXPECT_EQ(full.modified_before_ms, 5);
  EXPECT_EQ(full.model_dir, std::filesystem::path("m"));
  EXPECT_EQ(full.embedding_worker, std::filesystem::path("w"));
  EXPECT_EQ(full.cpu_threads, 8);

  // Both values pass the grammar and arrive unchanged. An empty query is therefore not reported as
  // a missing argument, and code that runs the search has to expect one.
  EXPECT_EQ(parsed<cli::Search>({"search", "--db", "d", "-"}).query, "-");
  EXPECT_EQ(parsed<cli::Search>({"search", "--db", "d", ""}).query, "");
  EXPECT_EQ(parsed<cli::Search>({"search", "--db", "d", "--limit=+5", "x"}).limit, 5);
}

// Each --exclude adds one entry in command-line order, even with other options in between. A comma
// does not split a value, so "build,dist" stays one name.
TEST(Grammar, IndexExcludesKeepOrderAndCommas) {
  EXPECT_TRUE(parsed<cli::Index>({"index", "--db", "d", "--root", "r"}).exclude.empty());
  EXPECT_EQ(parsed<cli::Index>({"index", "--exclude", "build", "--db", "d", "--root", "r", "--exclude", "dist"}).exclude,
            (std::vector<std::string>{"build", "dist"}));
  EXPECT_EQ(parsed<cli::Index>({"index", "--db", "d", "--root", "r", "--exclude", "build,dist"}).exclude,
            (std::vector<std::string>{"build,dist"}));
  // "--exclude=" adds one empty entry, so the list has size 1 and is not empty. That differs from
  // "--db=", which is refused as a missing value.
  EXPECT_EQ(parsed<cli::Index>({"index", "--db", "d", "--root", "r", "--exclude="}).exclude,
            (std::vector<std::string>{""}));
}

TEST(Grammar, OtherSubcommandValues) {
  // mcp takes the model directory and the worker as an optional pair, so both are unset here.
  // embed requires both. The table covers the cases where one of them is given alone.
  const auto mcp = parsed<cli::Mcp>({"mcp", "--db", "d"});
  EXPECT_EQ(mcp.cpu_threads, 1);
  EXPECT_FALSE(mcp.model_dir || mcp.embedding_worker);
  const auto embed = parsed<cli::Embed>({"embed", "--db", "d", "--model-dir", "m", "--embedding-worker", "w"});
  EXPECT_EQ(embed.model_dir, "m");
  EXPECT_EQ(embed.embedding_worker, "w");
  // The two media tools are optional for embed and stay unset together; giving just one of them is
  // a usage error.
  EXPECT_FALSE(embed.ffmpeg || embed.ffprobe || embed.text_only);
  EXPECT_FALSE(parsed<cli::Setup>({"setup"}).model_dir);
  // The byte 0xff cannot occur in valid UTF-8. A query or --exclude value holding such a byte is
  // refused, but a path must get through, since POSIX file names need not be UTF-8.
  const auto stats = parsed<cli::Stats>({"stats", "--json", "--db", "\xff.db"});
  EXPECT_TRUE(stats.json);
  // Comparing native() with a narrow string works where paths are stored as char, as on POSIX.
  EXPECT_EQ(stats.db.native(), "\xff.db");  // paths are the argument bytes
}

// Returns the exit text whatever kind of exit it was. It does not check that the screen was help
// and not a usage error, so callers rely on comparing the text. A command line that parses makes
// std::get throw.
std::string help_of(std::vector<std::string> argv) {
  const ParseOutcome outcome = parse(std::move(argv));
  return std::get<ParseExit>(outcome).text;
}

// Each needle must appear, in this order.
void expect_in_order(const std::string& text, const std::vector<std::string>& needles) {
  // The position moves past each match, so needles cannot overlap and a repeated needle must occur
  // again. In "a b a" the needles "a", "b", "a" match at 0, 2 and 4.
  std::size_t pos = 0;
  for (const auto& needle : needles) {
    const auto found = text.find(needle, pos);
    // ASSERT returns from this helper, not from the calling test, and it needs a void function to
    // do so. Stopping here keeps npos out of the next position, where adding the needle's size
    // would wrap around to a small number.
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << needle << "\n" << text;
    pos = found + needle.size();
  }
}

TEST(Grammar, TopLevelHelpScreen) {
  // The whole screen is compared, so a new subcommand or a changed wording has to be copied here.
  // Descriptions begin two columns after the longest name in their section: "search" has six
  // letters, so "mcp" is followed by five spaces.
  EXPECT_EQ(help_of({"--help"}),
            "Search your local files offline\n"
            "\n"
            "Usage: trovex <COMMAND>\n"
            "\n"
            "Commands:\n"
            "  mcp     Serve read-only local agent tools over MCP stdio (no HTTP listener)\n"
            "  setup   Set up the required Google model in the default local cache\n"
            "  index   Discover files and refresh an index for one folder\n"
            "  search  Search filenames and indexed document content\n"
            "  embed   Build a persistent semantic generation from already indexed passages\n"
            "  stats   Show the indexed file and content counts\n"
            "  help    Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n"
            "  -h, --help     Print help\n"
            "  -V, --version  Print version\n");
  // The help subcommand and -h must lead to the same screen. Both calls use the same program path,
  // so the usage lines can be equal.
  EXPECT_EQ(help_of({"help"}), help_of({"-h"}));
}

TEST(Grammar, SearchHelpScreen) {
  const std::string help = help_of({"help", "search"});
  // Both routes to a subcommand's help must print the same text, so the checks below hold for
  // either.
  EXPECT_EQ(help, help_of({"search", "--help"}));
  // Checks order and wording but leaves most padding open. A needle with a newline right after the
  // option, such as "--min-size <MIN_SIZE>", requires that no description follows on that line; a
  // trailing space requires that something does.
  expect_in_order(help, {"Search filenames and indexed document content\n\n",
                         "Usage: trovex search [OPTIONS] --db <DB> <QUERY>\n\n", "Arguments:\n",
                         "  <QUERY>  ", "Search text; quote phrases containing spaces in your shell\n\n", "Options:\n",
                         "      --db <DB>\n", "      --limit <LIMIT>",
                         "Maximum number of returned results (1\u20131000) [default: 20]\n", "      --json ",
                         "Emit a JSON array for scripting\n", "--performance ", "--debug-performance ",
                         "--folder <FOLDER> ", "--code-only ", "--extension <EXTENSION> ", "--min-size <MIN_SIZE>\n",
                         "--max-size <MAX_SIZE>\n", "--min-duration-ms <MIN_DURATION_MS> ",
                         "--max-duration-ms <MAX_DURATION_MS>\n", "--modified-after-ms <MODIFIED_AFTER_MS> ",
                         "--modified-before-ms <MODIFIED_BEFORE_MS>\n", "--model-dir <MODEL_DIR> ",
                         "--embedding-worker <EMBEDDING_WORKER> ", "--cpu-threads <CPU_THREADS> ", "[default: 1]\n",
                         "  -h, --help ", "Print help\n"});
  EXPECT_EQ(help.find("-V"), std::string::npos);  // subcommands have no version flag
  EXPECT_EQ(help.find("Commands:"), std::string::npos);
  // Help texts line up in one column.
  const auto column = [&](const std::string& text) {
    const auto at = help.find(text);
    // Counts the bytes before text on its line: found at 40 with the previous newline at 10, it
    // gives 29. On the first line rfind returns npos, and the unsigned subtraction wraps round to
    // give at itself.
    return at - help.rfind('\n', at) - 1;
  };
  // The query's description stands under Arguments and the limit's under Options, so this requires
  // one shared column across both sections, not one for each.
  EXPECT_EQ(column("Search text;"), column("Maximum number"));
  // --cpu-threads has no description, so its default note starts in the help column and can be
  // measured like one. The search does not stop at "[default: 20]", because the digit differs.
  EXPECT_EQ(column("Print help"), column("[default: 1]"));
}

TEST(Grammar, OtherHelpScreens) {
  // The usage line runs straight into "Options:" within one needle, so no Arguments section may
  // stand between them. Required options are spelled out in the usage line, and the rest are
  // covered by [OPTIONS].
  expect_in_order(help_of({"index", "-h"}),
                  {"Discover files and refresh an index for one folder\n\n",
                   "Usage: trovex index [OPTIONS] --db <DB> --root <ROOT>\n\nOptions:\n", "--db <DB> ",
                   "SQLite index file; parent directory must exist\n", "--root <ROOT> ", "Folder to index recursively\n",
                   "--exclude <EXCLUDE> ", "Additional directory names to exclude; repeat this flag as needed\n",
                   "-h, --help "});
  expect_in_order(help_of({"help", "embed"}),
                  {"Usage: trovex embed [OPTIONS] --db <DB> --model-dir <MODEL_DIR> --embedding-worker "
                   "<EMBEDDING_WORKER>\n",
                   "--cpu-threads <CPU_THREADS> ", "[default: 1]\n", "--ffmpeg <FFMPEG> ",
                   "Standalone decoder; normally discovered beside the installed CLI\n", "--ffprobe <FFPROBE>\n",
                   "--text-only ", "Explicitly build only document vectors, without media\n"});
  // setup has no required option, so its usage ends at [OPTIONS]. This agrees with the table row
  // where a bare "setup" parses.
  expect_in_order(help_of({"help", "setup"}), {"Usage: trovex setup [OPTIONS]\n", "--model-dir <MODEL_DIR> ",
                                               "Override the platform-local model cache directory\n"});
  // The model options are missing from the usage line because mcp runs without them. That they
  // must come as a pair shows up as an error when one is given alone, not in this line.
  expect_in_order(help_of({"help", "mcp"}), {"Usage: trovex mcp [OPTIONS] --db <DB>\n", "--db <DB>\n",
                                             "--model-dir <MODEL_DIR>\n", "--embedding-worker <EMBEDDING_WORKER>\n",
                                             "--cpu-threads <CPU_THREADS> ", "[default: 1]\n"});
  expect_in_order(help_of({"help", "stats"}), {"Usage: trovex stats [OPTIONS] --db <DB>\n", "--db <DB>\n", "--json\n"});
  // Compared in full: help describes itself with a repeatable positional and has no Options
  // section.
  EXPECT_EQ(help_of({"help", "help"}),
            "Print this message or the help of the given subcommand(s)\n\nUsage: trovex help [COMMAND]...\n\n"
            "Arguments:\n  [COMMAND]...  Print help for the subcommand(s)\n");
}

// Calls parse_command_line directly, because the parse helper puts in its own path. The directory
// is dropped, so "/opt/x/my-trovex" appears as "my-trovex". A bare "search" serves as input since
// its missing arguments produce a report with a usage line.
TEST(Grammar, ProgramNameComesFromTheProgramPath) {
  const std::vector<std::string> argv = {"/opt/x/my-trovex", "search"};
  const ParseOutcome outcome = parse_command_line(argv);
  EXPECT_NE(std::get<ParseExit>(outcome).text.find("Usage: my-trovex search [OPTIONS]"), std::string::npos);
}

TEST(Grammar, DefinitionIsStable) {
  const CommandDef a = build_cli_command();
  const CommandDef b = build_cli_command();
  // This has to be an ASSERT, because the loop below indexes the list and would read past the end
  // of a shorter one. The help screen lists seven commands; help itself is not among these six.
  ASSERT_EQ(a.subcommands.size(), 6u);
  const std::vector<std::string> order = {"mcp", "setup", "index", "search", "embed", "stats"};
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(a.subcommands[i].name, order[i]);
    // Compares two separate builds, so an argument list that grew or shrank from one call to the
    // next would show up here.
    EXPECT_EQ(a.subcommands[i].arguments.size(), b.subcommands[i].arguments.size());
  }
  // The same number is expected in the --version rows of the table, so a version change touches
  // both.
  EXPECT_EQ(a.version, "0.1.0");
}

}  // namespace
}  // namespace trovex
