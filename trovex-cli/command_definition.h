// The declarative command definition of `trovex`: program, subcommands and
// every argument with its type, range, default, repetition and help text. The
// parser, the help screens and the usage errors are all driven by this table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trovex {

enum class ValueType { kPath, kText, kU8, kU16, kU32, kU64, kI64, kFlag };

struct ArgumentDef {
  std::string id;  // the field name
  ValueType type = ValueType::kFlag;
  bool positional = false;
  bool required = false;
  bool repeatable = false;
  // Inclusive range of an 8/16/32-bit unsigned value (checked as signed 64-bit).
  std::int64_t min = 0;
  std::int64_t max = 0;
  std::optional<std::string> default_value;
  std::optional<std::string> requires_id;  // another argument that must be present too
  std::string help;                         // empty: none

  // "--model-dir": the field name with hyphens.
  std::string long_name() const;
  // "MODEL_DIR": the field name in upper case.
  std::string value_name() const;
  // "--limit <LIMIT>", "--json", "<QUERY>".
  std::string usage_form() const;
};

struct SubcommandDef {
  std::string name;
  std::string about;
  std::vector<ArgumentDef> arguments;

  const ArgumentDef* find_long(std::string_view long_name) const;
  const ArgumentDef* find_id(std::string_view id) const;
  const ArgumentDef* positional() const;
};

struct CommandDef {
  std::string name;
  std::string version;
  std::string about;
  std::vector<SubcommandDef> subcommands;

  const SubcommandDef* find(std::string_view name) const;
};

// The complete definition, the same on every call.
CommandDef build_cli_command();

}  // namespace trovex
