/*
 * Turns the words of a command line into a typed Cli value, or into finished text for help,
 * version or a usage error. parse_command_line takes the program name from the first word and
 * gives the rest to Parser, which finds the subcommand and checks its words against the argument
 * definitions. Converted values collect in ParsedValues by id; defaults are then filled in,
 * missing arguments reported, and build_command reads the map. Its accessors throw when an
 * expected id is absent or holds another type, so the definitions and build_command must agree on
 * ids, types and what is required or defaulted.
 */
#include "trovex-cli/parser.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace trovex {

namespace {

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";
constexpr std::string_view kHelpArgument = "Print help for the subcommand(s)";

using Value = std::variant<std::string, std::uint64_t, std::int64_t, bool>;

// Jaro similarity of two names, for "did you mean" tips.
double jaro(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // Characters match when their positions differ by at most this window. The inner max keeps the
  // subtraction from wrapping for one-letter names. "serch" against "search" has window 6/2 - 1 =
  // 2, all 5 letters match in order, and the score is (5/5 + 5/6 + 5/5) / 3, about 0.94.
  const std::size_t window = std::max<std::size_t>(std::max(a.size(), b.size()) / 2, 1) - 1;
  std::vector<bool> a_match(a.size()), b_match(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > window ? i - window : 0;
    const std::size_t hi = std::min(b.size(), i + window + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      // A character of b can be claimed once, so a repeated letter in a is not counted against the
      // same letter twice.
      if (b_match[j] || a[i] != b[j]) continue;
      a_match[i] = b_match[j] = true;
      ++matches;
      break;
    }
  }
  if (matches == 0) return 0.0;
  // Walks the matched characters of both names in step and counts the places where they differ;
  // the formula halves that count. "embde" against "embed" differs at 2 places, which is 1
  // transposition, giving (1 + 1 + 4/5) / 3, about 0.93. The inner loop stays in range because
  // both sides have the same number of matches.
  std::size_t transpositions = 0, j = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_match[i]) continue;
    while (!b_match[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  const double m = static_cast<double>(matches);
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
          (m - static_cast<double>(transpositions) / 2.0) / m) /
         3.0;
}

std::optional<std::string> most_similar(std::string_view word, const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  // A candidate must score above 0.7 to be suggested, and on a tie the earlier candidate stays.
  double best_score = 0.7;
  for (const auto& candidate : candidates) {
    const double score = jaro(word, candidate);
    if (score > best_score) {
      best_score = score;
      best = candidate;
    }
  }
  return best;
}

std::string usage_line(const CommandDef& def, std::string_view program, std::string_view subcommand) {
  if (subcommand.empty()) return fmt::format("Usage: {} <COMMAND>", program);
  if (subcommand == "help") return fmt::format("Usage: {} help [COMMAND]...", program);
  const SubcommandDef* sub = def.find(subcommand);
  std::string line = fmt::format("Usage: {} {}", program, subcommand);
  // A name without a definition still gets a line, just without its arguments.
  if (sub == nullptr) return line;
  // Every subcommand has at least its help flag as an optional argument.
  line += " [OPTIONS]";
  // Two passes put required options before required positionals, whatever their order in the
  // definition. Optional options are covered by [OPTIONS].
  for (const auto& arg : sub->arguments)
    if (arg.required && !arg.positional) line += " " + arg.usage_form();
  for (const auto& arg : sub->arguments)
    if (arg.required && arg.positional) line += " " + arg.usage_form();
  return line;
}

struct HelpEntry {
  std::string left;
  std::string help;
};

void append_section(std::string& out, std::string_view title, const std::vector<HelpEntry>& entries,
                    std::size_t width) {
  out += "\n";
  out += title;
  out += ":\n";
  for (const auto& entry : entries) {
    out += entry.left;
    if (!entry.help.empty()) {
      // The subtraction is unsigned, so width must be at least the length of this left column;
      // callers get it from widest over the same entries.
      out.append(width - entry.left.size() + 2, ' ');
      out += entry.help;
    }
    out += "\n";
  }
}

// `start` carries in the width of another list, so that two sections can share one help column.
std::size_t widest(const std::vector<HelpEntry>& entries, std::size_t start = 0) {
  std::size_t width = start;
  for (const auto& entry : entries) width = std::max(width, entry.left.size());
  return width;
}

std::string with_default(const ArgumentDef& arg) {
  std::string help = arg.help;
  if (arg.default_value) {
    if (!help.empty()) help += ' ';
    help += fmt::format("[default: {}]", *arg.default_value);
  }
  return help;
}

// Outcome of converting one value word.
struct Converted {
  // convert sets exactly one of the two members, so callers test `error` first and then move
  // `value` out.
  std::optional<Value> value;
  std::optional<CliUsageError> error;
};

enum class IntFault { kNone, kEmpty, kInvalidDigit, kPosOverflow, kNegOverflow };

std::string_view fault_reason(IntFault fault) {
  switch (fault) {
    case IntFault::kEmpty: return "cannot parse integer from empty string";
    case IntFault::kInvalidDigit: return "invalid digit found in string";
    case IntFault::kPosOverflow: return "number too large to fit in target type";
    case IntFault::kNegOverflow: return "number too small to fit in target type";
    case IntFault::kNone: break;
  }
  return {};
}

// Strict decimal: optional sign, digits only, checked digit by digit.
IntFault parse_signed(std::string_view text, std::int64_t& out) {
  if (text.empty()) return IntFault::kEmpty;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    // A sign with nothing after it is reported as an invalid digit, not as an empty string.
    if (text.empty()) return IntFault::kInvalidDigit;
  }
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return IntFault::kInvalidDigit;
    const int digit = c - '0';
    // Negative numbers are built downwards: "-12" goes 0, -1, -10, -12. That way the smallest
    // int64_t, -9223372036854775808, parses, although its positive counterpart does not fit. `out`
    // is written on success alone.
    if (__builtin_mul_overflow(value, 10, &value))
      return negative ? IntFault::kNegOverflow : IntFault::kPosOverflow;
    if (negative ? __builtin_sub_overflow(value, digit, &value) : __builtin_add_overflow(value, digit, &value))
      return negative ? IntFault::kNegOverflow : IntFault::kPosOverflow;
  }
  out = value;
  return IntFault::kNone;
}

// Strict decimal for an unsigned type: a plus sign is allowed, a minus is not.
IntFault parse_unsigned(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return IntFault::kEmpty;
  // A minus is not stripped, so "-5" fails in the loop below as an invalid digit.
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return IntFault::kInvalidDigit;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return IntFault::kInvalidDigit;
    if (__builtin_mul_overflow(value, 10u, &value)) return IntFault::kPosOverflow;
    if (__builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) return IntFault::kPosOverflow;
  }
  out = value;
  return IntFault::kNone;
}

CliUsageError invalid_value(const ArgumentDef& arg, std::string_view raw, std::string_view reason) {
  // Leaving usage_of empty makes format_cli_error omit the usage line; the message already names
  // the argument and the reason.
  return {fmt::format("invalid value '{}' for '{}': {}", lossy_utf8(raw), arg.usage_form(), reason), std::nullopt,
          std::nullopt};
}

Converted convert(const ArgumentDef& arg, std::string_view subcommand, const std::string& raw) {
  switch (arg.type) {
    case ValueType::kPath:
      // Paths keep their bytes as given and are not checked for UTF-8, unlike text values; they
      // just may not be empty. Text, in turn, may be empty.
      if (raw.empty())
        return {std::nullopt,
                CliUsageError{fmt::format("a value is required for '{}' but none was supplied", arg.usage_form()),
                              std::string(subcommand), std::nullopt}};
      return {Value(raw), std::nullopt};
    case ValueType::kText:
      if (!is_valid_utf8(raw))
        return {std::nullopt,
                CliUsageError{"invalid UTF-8 was detected in one or more arguments", std::string(subcommand),
                              std::nullopt}};
      return {Value(raw), std::nullopt};
    // Parsed apart from the narrower types because values above the int64_t maximum must be
    // accepted. No min or max is applied.
    case ValueType::kU64: {
      std::uint64_t value = 0;
      const IntFault fault = parse_unsigned(raw, value);
      if (fault != IntFault::kNone) return {std::nullopt, invalid_value(arg, raw, fault_reason(fault))};
      return {Value(value), std::nullopt};
    }
    // The narrow unsigned types are parsed as signed so that a number of the wrong size gets a
    // message with the allowed range: with bounds 0 and 255, "300" gives "300 is not in 0..=255",
    // and "-1" is treated likewise.
    case ValueType::kI64:
    case ValueType::kU8:
    case ValueType::kU16:
    case ValueType::kU32: {
      std::int64_t value = 0;
      const IntFault fault = parse_signed(raw, value);
      if (fault != IntFault::kNone) return {std::nullopt, invalid_value(arg, raw, fault_reason(fault))};
      // Returns before the range check, so min and max have no effect on a signed 64-bit argument.
      if (arg.type == ValueType::kI64) return {Value(value), std::nullopt};
      if (value < arg.min || value > arg.max)
        return {std::nullopt,
                invalid_value(arg, raw, fmt::format("{} is not in {}..={}", value, arg.min, arg.max))};
      // Stored as uint64_t because unsigned_value asks the variant for that alternative. The cast
      // keeps the number as long as the definition's min is not negative.
      return {Value(static_cast<std::uint64_t>(value)), std::nullopt};
    }
    case ValueType::kFlag:
      break;
  }
  return {Value(true), std::nullopt};
}

// A lone "-" does not count, so it can be given as an option's value or as the positional.
bool starts_with_dash(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

// The values read for one subcommand, by field name.
class ParsedValues {
 public:
  // Repeated values are appended in the order given. texts returns them all, while the
  // single-value accessors take the first.
  void add(const std::string& id, Value value) { values_[id].push_back(std::move(value)); }
  bool has(const std::string& id) const { return values_.contains(id); }

  // A flag is on when its id is present; the stored value is not looked at.
  bool flag(const std::string& id) const { return has(id); }
  std::filesystem::path path(const std::string& id) const {
    return std::filesystem::path(std::get<std::string>(values_.at(id).front()));
  }
  std::optional<std::filesystem::path> optional_path(const std::string& id) const {
    if (!has(id)) return std::nullopt;
    return path(id);
  }
  std::string text(const std::string& id) const { return std::get<std::string>(values_.at(id).front()); }
  std::optional<std::string> optional_text(const std::string& id) const {
    if (!has(id)) return std::nullopt;
    return text(id);
  }
  std::vector<std::string> texts(const std::string& id) const {
    std::vector<std::string> out;
    if (auto it = values_.find(id); it != values_.end())
      for (const auto& v : it->second) out.push_back(std::get<std::string>(v));
    return out;
  }
  template <class T>
  T unsigned_value(const std::string& id) const {
    // Narrows without a check, relying on the range test in convert: the max in the definition
    // must fit T.
    return static_cast<T>(std::get<std::uint64_t>(values_.at(id).front()));
  }
  template <class T>
  std::optional<T> optional_unsigned(const std::string& id) const {
    if (!has(id)) return std::nullopt;
    return unsigned_value<T>(id);
  }
  std::optional<std::int64_t> optional_signed(const std::string& id) const {
    if (!has(id)) return std::nullopt;
    return std::get<std::int64_t>(values_.at(id).front());
  }

 private:
  std::map<std::string, std::vector<Value>> values_;
};

// The structs are filled by position, so the order here must follow their members. Neighbours of
// the same type, such as the json and performance flags, could be swapped without a compile error.
CliCommand build_command(std::string_view name, const ParsedValues& v) {
  if (name == "mcp")
    return cli::Mcp{v.path("db"), v.optional_path("model_dir"), v.optional_path("embedding_worker"),
                    v.unsigned_value<std::uint8_t>("cpu_threads")};
  if (name == "setup") return cli::Setup{v.optional_path("model_dir")};
  if (name == "index") return cli::Index{v.path("db"), v.path("root"), v.texts("exclude")};
  if (name == "search")
    return cli::Search{v.path("db"),
                       v.text("query"),
                       v.unsigned_value<std::uint16_t>("limit"),
                       v.flag("json"),
                       v.flag("performance"),
                       v.flag("debug_performance"),
                       v.optional_path("folder"),
                       v.flag("code_only"),
                       v.optional_text("extension"),
                       v.optional_unsigned<std::uint64_t>("min_size"),
                       v.optional_unsigned<std::uint64_t>("max_size"),
                       v.optional_unsigned<std::uint32_t>("min_duration_ms"),
                       v.optional_unsigned<std::uint32_t>("max_duration_ms"),
                       v.optional_signed("modified_after_ms"),
                       v.optional_signed("modified_before_ms"),
                       v.optional_path("model_dir"),
                       v.optional_path("embedding_worker"),
                       v.unsigned_value<std::uint8_t>("cpu_threads")};
  if (name == "embed")
    return cli::Embed{v.path("db"),
                      v.path("model_dir"),
                      v.path("embedding_worker"),
                      v.unsigned_value<std::uint8_t>("cpu_threads"),
                      v.optional_path("ffmpeg"),
                      v.optional_path("ffprobe"),
                      v.flag("text_only")};
  // Reached for whatever name was not matched above, so a new subcommand needs its own branch
  // before this line.
  return cli::Stats{v.path("db"), v.flag("json")};
}

class Parser {
 public:
  Parser(const CommandDef& def, std::string program) : def_(def), program_(std::move(program)) {}

  ParseOutcome parse(std::span<const std::string> words) {
    // An empty command line prints the general help, yet with the usage-error kind, so the caller
    // can tell it from a requested --help.
    if (words.empty()) return ParseExit{ParseExit::Kind::kUsageError, render_help(def_, program_, "")};
    const std::string& first = words.front();
    if (first == "-h" || first == "--help") return help("");
    if (first == "-V" || first == "--version")
      return ParseExit{ParseExit::Kind::kVersion, fmt::format("{} {}\n", def_.name, def_.version)};
    if (first == "help") return parse_help(words.subspan(1));
    if (starts_with_dash(first)) {
      const auto eq = first.find('=');
      const std::string name = first.substr(0, eq);
      // "--help=x" gets a message about the surplus value. Other dash words fall through to the
      // general "unexpected argument" error.
      if (eq != std::string::npos && (name == "--help" || name == "--version"))
        return error({fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                  lossy_utf8(first.substr(eq + 1)), name),
                      "", std::nullopt});
      return error(unexpected(first, "", {"--help", "--version"}));
    }
    const SubcommandDef* sub = def_.find(first);
    if (sub == nullptr) return error(unrecognized(first));
    return parse_subcommand(*sub, words.subspan(1));
  }

 private:
  ParseExit help(std::string_view subcommand) const {
    return ParseExit{ParseExit::Kind::kHelp, render_help(def_, program_, subcommand)};
  }

  ParseExit error(const CliUsageError& e) const {
    return ParseExit{ParseExit::Kind::kUsageError, format_cli_error(def_, program_, e)};
  }

  std::vector<std::string> subcommand_names() const {
    std::vector<std::string> names;
    for (const auto& sub : def_.subcommands) names.push_back(sub.name);
    // "help" is handled by the parser itself and added by hand, so that a misspelling of it can be
    // suggested too.
    names.emplace_back("help");
    return names;
  }

  CliUsageError unrecognized(const std::string& word) const {
    CliUsageError e{fmt::format("unrecognized subcommand '{}'", lossy_utf8(word)), "", std::nullopt};
    if (auto similar = most_similar(word, subcommand_names()))
      e.tip = fmt::format("a similar subcommand exists: '{}'", *similar);
    return e;
  }

  static CliUsageError unexpected(const std::string& word, std::string_view usage_of,
                                  const std::vector<std::string>& options) {
    CliUsageError e{fmt::format("unexpected argument '{}' found", lossy_utf8(word)), std::string(usage_of),
                    std::nullopt};
    if (word.starts_with("--")) {
      // The attached value is cut off before comparing, so "--limt=5" is scored as "--limt". Words
      // with a single dash get no tip.
      const std::string name = word.substr(0, word.find('='));
      if (auto similar = most_similar(name, options)) e.tip = fmt::format("a similar argument exists: '{}'", *similar);
    }
    return e;
  }

  // Collects the names first and then judges them: none gives the general help, one gives that
  // subcommand's help, and a second is refused with the first one's usage. "help help" is accepted
  // although no definition for it is looked up.
  ParseOutcome parse_help(std::span<const std::string> words) const {
    std::vector<std::string> names;
    bool positional_only = false;
    for (const auto& word : words) {
      if (!positional_only && word == "--") {
        positional_only = true;
        continue;
      }
      if (!positional_only && starts_with_dash(word)) return error(unexpected(word, "help", {}));
      names.push_back(word);
    }
    if (names.empty()) return help("");
    const std::string& name = names.front();
    if (name != "help" && def_.find(name) == nullptr) return error(unrecognized(name));
    // No subcommand has subcommands of its own.
    if (names.size() > 1) {
      CliUsageError e{fmt::format("unrecognized subcommand '{}'", lossy_utf8(names[1])), std::string(name),
                      std::nullopt};
      return error(e);
    }
    return help(name);
  }

  ParseOutcome parse_subcommand(const SubcommandDef& sub, std::span<const std::string> words) const {
    ParsedValues values;
    std::vector<std::string> option_names;
    // The long names are gathered up front to serve as candidates for "similar argument" tips.
    for (const auto& arg : sub.arguments)
      if (!arg.positional) option_names.push_back(arg.long_name());
    option_names.emplace_back("--help");

    bool positional_only = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::string& word = words[i];
      // The first "--" is dropped and turns later words into positionals, a second "--" included.
      if (!positional_only && word == "--") {
        positional_only = true;
        continue;
      }
      if (!positional_only && word.starts_with("--")) {
        const auto eq = word.find('=');
        const std::string name = word.substr(0, eq);
        std::optional<std::string> attached;
        // Split at the first '=', so "--exclude=a=b" carries "a=b". A trailing '=' attaches an
        // empty string, which counts as supplied and is left to convert to accept or refuse.
        if (eq != std::string::npos) attached = word.substr(eq + 1);
        if (name == "--help") {
          if (attached)
            return error({fmt::format("unexpected value '{}' for '--help' found; no more were expected",
                                      lossy_utf8(*attached)),
                          sub.name, std::nullopt});
          // Help wins as soon as it is reached: earlier words have been checked by then, but later
          // ones and missing arguments are not reported.
          return help(sub.name);
        }
        const ArgumentDef* arg = sub.find_long(name);
        if (arg == nullptr) return error(unexpected(word, sub.name, option_names));
        if (values.has(arg->id) && !arg->repeatable)
          return error({fmt::format("the argument '{}' cannot be used multiple times", arg->usage_form()), sub.name,
                        std::nullopt});
        if (arg->type == ValueType::kFlag) {
          if (attached)
            return error({fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                      lossy_utf8(*attached), arg->long_name()),
                          sub.name, std::nullopt});
          values.add(arg->id, true);
          continue;
        }
        std::string raw;
        if (attached) {
          raw = *attached;
        } else {
          // A word that looks like an option is never a separate value.
          if (i + 1 >= words.size() || words[i + 1].starts_with("--"))
            return error({fmt::format("a value is required for '{}' but none was supplied", arg->usage_form()),
                          sub.name, std::nullopt});
          // A value such as "-5" after a space is refused as an unexpected argument, so a negative
          // number has to be attached with '='.
          if (starts_with_dash(words[i + 1])) return error(unexpected(words[i + 1], sub.name, option_names));
          // Advances the loop index too; otherwise the value would be read again as a positional.
          raw = words[++i];
        }
        Converted converted = convert(*arg, sub.name, raw);
        if (converted.error) return error(*converted.error);
        values.add(arg->id, std::move(*converted.value));
        continue;
      }
      if (!positional_only && starts_with_dash(word)) {
        if (word == "-h") return help(sub.name);
        return error(unexpected(word, sub.name, option_names));
      }
      const ArgumentDef* positional = sub.positional();
      // A subcommand takes at most one positional word. A second one, or one where none is
      // defined, is unexpected, and no option names are offered as a tip.
      if (positional == nullptr || values.has(positional->id)) return error(unexpected(word, sub.name, {}));
      Converted converted = convert(*positional, sub.name, word);
      if (converted.error) return error(*converted.error);
      values.add(positional->id, std::move(*converted.value));
    }

    // Defaults come after the user's words, since an id already present would trip the "multiple
    // times" check, and before the required check, so that a default satisfies it. They pass
    // through convert like typed words, which means a default outside its own range surfaces as a
    // usage error. A flag should have none: convert yields true for it whatever the text.
    for (const auto& arg : sub.arguments) {
      if (values.has(arg.id) || !arg.default_value) continue;
      Converted converted = convert(arg, sub.name, *arg.default_value);
      if (converted.error) return error(*converted.error);
      values.add(arg.id, std::move(*converted.value));
    }

    std::vector<const ArgumentDef*> missing;
    for (const auto& arg : sub.arguments)
      if (arg.required && !values.has(arg.id)) missing.push_back(&arg);
    // An argument that is present may name another it depends on. If that one is absent it joins
    // the same list, once, even when it is also required in its own right.
    for (const auto& arg : sub.arguments) {
      if (!arg.requires_id || !values.has(arg.id) || values.has(*arg.requires_id)) continue;
      const ArgumentDef* other = sub.find_id(*arg.requires_id);
      if (other != nullptr && std::find(missing.begin(), missing.end(), other) == missing.end())
        missing.push_back(other);
    }
    if (!missing.empty()) {
      std::string message = "the following required arguments were not provided:";
      // The message names all the missing arguments together, so the user need not discover them
      // one run at a time.
      for (const ArgumentDef* arg : missing) message += "\n  " + arg->usage_form();
      return error({message, sub.name, std::nullopt});
    }
    return Cli{build_command(sub.name, values)};
  }

  // Held by reference, so the definition must outlive the parser; parse_command_line keeps it in a
  // local for that reason.
  const CommandDef& def_;
  std::string program_;
};

}  // namespace

std::string format_cli_error(const CommandDef& def, std::string_view program, const CliUsageError& error) {
  std::string out = "error: " + error.message + "\n";
  if (error.tip) out += "\n  tip: " + *error.tip + "\n";
  // usage_of has three cases: absent prints no usage line, an empty string prints the top-level
  // usage, and a name prints that subcommand's usage.
  if (error.usage_of) out += "\n" + usage_line(def, program, *error.usage_of) + "\n";
  out += "\nFor more information, try '--help'.\n";
  return out;
}

std::string render_help(const CommandDef& def, std::string_view program, std::string_view subcommand) {
  std::string out;
  if (subcommand.empty()) {
    out = def.about + "\n\n" + usage_line(def, program, "") + "\n";
    std::vector<HelpEntry> commands;
    for (const auto& sub : def.subcommands) commands.push_back({"  " + sub.name, sub.about});
    commands.push_back({"  help", std::string(kHelpAbout)});
    append_section(out, "Commands", commands, widest(commands));
    const std::vector<HelpEntry> options = {{"  -h, --help", "Print help"}, {"  -V, --version", "Print version"}};
    append_section(out, "Options", options, widest(options));
    return out;
  }
  if (subcommand == "help") {
    out = std::string(kHelpAbout) + "\n\n" + usage_line(def, program, "help") + "\n";
    const std::vector<HelpEntry> arguments = {{"  [COMMAND]...", std::string(kHelpArgument)}};
    append_section(out, "Arguments", arguments, widest(arguments));
    return out;
  }
  const SubcommandDef* sub = def.find(subcommand);
  // An unknown name yields an empty string; Parser looks names up before asking for their help.
  if (sub == nullptr) return out;
  out = sub->about + "\n\n" + usage_line(def, program, subcommand) + "\n";
  std::vector<HelpEntry> arguments, options;
  // The six spaces before an option line its "--" up with the one in "  -h, --help".
  for (const auto& arg : sub->arguments) {
    if (arg.positional)
      arguments.push_back({"  " + arg.usage_form(), with_default(arg)});
    else
      options.push_back({"      " + arg.usage_form(), with_default(arg)});
  }
  options.push_back({"  -h, --help", "Print help"});
  // Arguments and options share one width, so the help texts of both sections start in the same
  // column.
  const std::size_t width = widest(options, widest(arguments));
  if (!arguments.empty()) append_section(out, "Arguments", arguments, width);
  append_section(out, "Options", options, width);
  return out;
}

ParseOutcome parse_command_line(std::span<const std::string> args) {
  std::string program = "trovex";
  if (!args.empty() && !args.front().empty()) {
    // Just the last path component is shown: "/opt/bin/trovex" gives "trovex". When it is empty,
    // as for a path ending in a slash, the default name stays.
    const std::string name = std::filesystem::path(args.front()).filename().string();
    if (!name.empty()) program = lossy_utf8(name);
  }
  const CommandDef def = build_cli_command();
  Parser parser(def, program);
  // Taking subspan(1) of an empty span is undefined, so an empty list is passed on as it is and
  // ends in the general help.
  return parser.parse(args.empty() ? args : args.subspan(1));
}

}  // namespace trovex
