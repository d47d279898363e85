/*
 * Builds the table of subcommands and arguments and answers lookups in it. Each argument's id is
 * the single source of its spellings: the option name, the placeholder and the usage form are all
 * derived from it on demand. Small helpers fill in the common kinds of argument, and
 * build_cli_command assembles them in the order the vectors then keep. The lookups scan those
 * vectors and return pointers into them, or null when nothing matches, so a result is valid only
 * while the definition lives and its vectors stay unchanged.
 */
#include "trovex-cli/command_definition.h"

#include <algorithm>
#include <utility>

namespace trovex {

std::string ArgumentDef::long_name() const {
  // For example, "embedding_worker" becomes "--embedding-worker".
  std::string out = "--" + id;
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

std::string ArgumentDef::value_name() const {
  std::string out = id;
  // Only a to z change, independent of locale, so underscores and digits stay: "min_duration_ms"
  // becomes "MIN_DURATION_MS".
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The positional test comes first because a positional argument is shown by its placeholder alone,
// whatever its type.
std::string ArgumentDef::usage_form() const {
  if (positional) return "<" + value_name() + ">";
  if (type == ValueType::kFlag) return long_name();
  return long_name() + " <" + value_name() + ">";
}

// The name must carry its leading hyphens: "--db" matches and "db" does not. Positional arguments
// are skipped, so "--query" finds nothing in search even though long_name() would produce it.
const ArgumentDef* SubcommandDef::find_long(std::string_view name) const {
  for (const auto& arg : arguments)
    if (!arg.positional && arg.long_name() == name) return &arg;
  return nullptr;
}

// Compares the raw id with underscores, the same spelling that requires_id holds, and sees
// positional arguments too.
const ArgumentDef* SubcommandDef::find_id(std::string_view wanted) const {
  for (const auto& arg : arguments)
    if (arg.id == wanted) return &arg;
  return nullptr;
}

// Returns the first positional argument, so a second one in the same subcommand would never be
// found. In this table only search has one.
const ArgumentDef* SubcommandDef::positional() const {
  for (const auto& arg : arguments)
    if (arg.positional) return &arg;
  return nullptr;
}

const SubcommandDef* CommandDef::find(std::string_view wanted) const {
  for (const auto& sub : subcommands)
    if (sub.name == wanted) return &sub;
  return nullptr;
}

namespace {

ArgumentDef path(std::string id, bool required, std::string help = {}) {
  ArgumentDef a;
  a.id = std::move(id);
  a.type = ValueType::kPath;
  a.required = required;
  a.help = std::move(help);
  return a;
}

ArgumentDef flag(std::string id, std::string help = {}) {
  ArgumentDef a;
  a.id = std::move(id);
  a.type = ValueType::kFlag;
  a.help = std::move(help);
  return a;
}

// Sets the upper bound to the largest value the type can hold and leaves min at 0. The 64-bit
// types take the default branch and keep min and max both 0, so for them the pair is not a range
// to check against.
ArgumentDef number(std::string id, ValueType type, std::string help = {}) {
  ArgumentDef a;
  a.id = std::move(id);
  a.type = type;
  a.help = std::move(help);
  switch (type) {
    case ValueType::kU8: a.max = 255; break;
    case ValueType::kU16: a.max = 65535; break;
    case ValueType::kU32: a.max = 4294967295; break;
    default: break;
  }
  return a;
}

// Narrows the full range that number() sets, so the assignments must follow that call: for
// cpu_threads the maximum goes from 255 to 8. The default is kept as text and should lie within
// the range.
ArgumentDef ranged(std::string id, ValueType type, std::int64_t min, std::int64_t max,
                   std::string default_value, std::string help = {}) {
  ArgumentDef a = number(std::move(id), type, std::move(help));
  a.min = min;
  a.max = max;
  a.default_value = std::move(default_value);
  return a;
}

// Sets the dependency in one direction only. A pair that must appear together needs a call on each
// side, as with model_dir and embedding_worker.
ArgumentDef requiring(ArgumentDef a, std::string other) {
  a.requires_id = std::move(other);
  return a;
}

// Shared by mcp, search and embed, so the three keep the same range and default.
ArgumentDef cpu_threads() { return ranged("cpu_threads", ValueType::kU8, 1, 8, "1"); }

}  // namespace

CommandDef build_cli_command() {
  CommandDef def;
  def.name = "trovex";
  def.version = "0.1.0";
  def.about = "Search your local files offline";

  def.subcommands.push_back(
      {"mcp",
       "Serve read-only local agent tools over MCP stdio (no HTTP listener)",
       {path("db", true), requiring(path("model_dir", false), "embedding_worker"),
        requiring(path("embedding_worker", false), "model_dir"), cpu_threads()}});

  def.subcommands.push_back({"setup",
                             "Set up the required Google model in the default local cache",
                             {path("model_dir", false, "Override the platform-local model cache directory")}});

  // Built by hand because no helper sets repeatable. It is optional, and an index command may
  // leave it out entirely.
  ArgumentDef exclude;
  exclude.id = "exclude";
  exclude.type = ValueType::kText;
  exclude.repeatable = true;
  exclude.help = "Additional directory names to exclude; repeat this flag as needed";
  def.subcommands.push_back({"index",
                             "Discover files and refresh an index for one folder",
                             {path("db", true, "SQLite index file; parent directory must exist"),
                              path("root", true, "Folder to index recursively"), exclude}});

  // The only argument without an option name, so usage shows it as <QUERY>.
  ArgumentDef query;
  query.id = "query";
  query.type = ValueType::kText;
  query.positional = true;
  query.required = true;
  query.help = "Search text; quote phrases containing spaces in your shell";
  ArgumentDef extension;
  extension.id = "extension";
  extension.type = ValueType::kText;
  extension.help = "File extension, with or without the leading dot";
  // The limit stops at 1000, well below the 65535 its type allows. The size, duration and time
  // filters carry neither a default nor a requirement, so each may be left out on its own.
  def.subcommands.push_back(
      {"search",
       "Search filenames and indexed document content",
       {path("db", true), query,
        ranged("limit", ValueType::kU16, 1, 1000, "20",
               "Maximum number of returned results (1\u20131000)"),
        flag("json", "Emit a JSON array for scripting"),
        flag("performance", "Include basic measured statistics in JSON output"),
        flag("debug_performance", "Include bounded granular stage timings and diagnostic counters"),
        path("folder", false, "Restrict results to this folder and descendants"),
        flag("code_only",
             "Search indexed source-code files only; supports symbols and semantic code queries"),
        extension, number("min_size", ValueType::kU64), number("max_size", ValueType::kU64),
        number("min_duration_ms", ValueType::kU32, "Inclusive media duration limit in milliseconds"),
        number("max_duration_ms", ValueType::kU32),
        number("modified_after_ms", ValueType::kI64, "Inclusive modification time in Unix milliseconds"),
        number("modified_before_ms", ValueType::kI64),
        requiring(path("model_dir", false,
                       "Enable hybrid search with explicitly provisioned local model assets"),
                  "embedding_worker"),
        requiring(path("embedding_worker", false,
                       "Local native Google embedding worker, required with --model-dir"),
                  "model_dir"),
        cpu_threads()}});

  // The model directory and worker are each required here, so they need no requiring() link. The
  // ffmpeg and ffprobe paths are optional but accepted only as a pair.
  def.subcommands.push_back(
      {"embed",
       "Build a persistent semantic generation from already indexed passages",
       {path("db", true), path("model_dir", true), path("embedding_worker", true), cpu_threads(),
        requiring(path("ffmpeg", false, "Standalone decoder; normally discovered beside the installed CLI"),
                  "ffprobe"),
        requiring(path("ffprobe", false), "ffmpeg"),
        flag("text_only", "Explicitly build only document vectors, without media")}});

  def.subcommands.push_back({"stats", "Show the indexed file and content counts", {path("db", true), flag("json")}});
  return def;
}

}  // namespace trovex
