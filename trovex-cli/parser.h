// The command-line parser of `trovex`, driven by the command definition.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>

#include "trovex-cli/cli_command.h"
#include "trovex-cli/command_definition.h"

namespace trovex {

// One command-line fault, formatted by `format_cli_error`.
struct CliUsageError {
  std::string message;
  // The command whose usage line the report carries: "" for the top level,
  // a subcommand name, or absent for no usage line.
  std::optional<std::string> usage_of;
  std::optional<std::string> tip;
};

// A parse that ends the process without running a command.
struct ParseExit {
  enum class Kind { kUsageError, kHelp, kVersion };
  Kind kind = Kind::kUsageError;
  std::string text;  // written whole, ends with a line break
  bool to_stderr() const { return kind == Kind::kUsageError; }
  int exit_status() const { return kind == Kind::kUsageError ? 2 : 0; }
};

using ParseOutcome = std::variant<Cli, ParseExit>;

// `args` are the process arguments as raw bytes, the program path first.
ParseOutcome parse_command_line(std::span<const std::string> args);

// "error: ...", the optional tip and usage line, and the closing advice.
std::string format_cli_error(const CommandDef& def, std::string_view program, const CliUsageError& error);

// The help screen of the top level (empty name), a subcommand, or "help".
std::string render_help(const CommandDef& def, std::string_view program, std::string_view subcommand);

}  // namespace trovex
