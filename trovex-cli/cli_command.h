// The parsed command line: one subcommand with its values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace trovex {

namespace cli {

// The table in command_definition.cpp links model_dir and embedding_worker both ways, so either
// both are given or neither is. It limits cpu_threads to 1 through 8, which fits the 8-bit field.
struct Mcp {
  std::filesystem::path db;
  std::optional<std::filesystem::path> model_dir;
  std::optional<std::filesystem::path> embedding_worker;
  std::uint8_t cpu_threads = 1;
};

struct Setup {
  std::optional<std::filesystem::path> model_dir;
};

struct Index {
  std::filesystem::path db;
  std::filesystem::path root;
  std::vector<std::string> exclude;  // command-line order
};

// The initial values for limit and cpu_threads repeat the table's defaults "20" and "1", so change
// both places together. An empty optional means the filter was not given, which differs from a
// given value of 0.
struct Search {
  std::filesystem::path db;
  std::string query;
  std::uint16_t limit = 20;
  bool json = false;
  bool performance = false;
  bool debug_performance = false;
  std::optional<std::filesystem::path> folder;
  bool code_only = false;
  std::optional<std::string> extension;
  std::optional<std::uint64_t> min_size;
  std::optional<std::uint64_t> max_size;
  std::optional<std::uint32_t> min_duration_ms;
  std::optional<std::uint32_t> max_duration_ms;
  // Signed, unlike the sizes and durations, so Unix times before 1970 can be expressed as negative
  // milliseconds.
  std::optional<std::int64_t> modified_after_ms;
  std::optional<std::int64_t> modified_before_ms;
  std::optional<std::filesystem::path> model_dir;
  std::optional<std::filesystem::path> embedding_worker;
  std::uint8_t cpu_threads = 1;
};

// Here the model directory and worker are plain paths because the table marks them required, while
// ffmpeg and ffprobe are optional but require each other.
struct Embed {
  std::filesystem::path db;
  std::filesystem::path model_dir;
  std::filesystem::path embedding_worker;
  std::uint8_t cpu_threads = 1;
  std::optional<std::filesystem::path> ffmpeg;
  std::optional<std::filesystem::path> ffprobe;
  bool text_only = false;
};

struct Stats {
  std::filesystem::path db;
  bool json = false;
};

}  // namespace cli

using CliCommand = std::variant<cli::Mcp, cli::Setup, cli::Index, cli::Search, cli::Embed, cli::Stats>;

// A default-constructed Cli holds Mcp, the first alternative of the variant, with an empty db
// path.
struct Cli {
  CliCommand command;
};

}  // namespace trovex
