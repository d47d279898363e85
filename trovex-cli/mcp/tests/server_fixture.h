// A small indexed folder and a server connection over files or pipes, for
// the in-process tests of the MCP server.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "trovex-cli/mcp/server.h"

namespace trovex::mcp::testing {

struct ServedRun {
  Status status;
  std::vector<std::string> answers;  // output lines in order
};

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void write_file(const std::filesystem::path& relative, std::string_view text);
  // Indexes root/ into the fixture's index file.
  void reindex();
  McpState open_state();

  // Serves the whole of `input` read from a regular file.
  ServedRun serve_text(std::string_view input, const ServeHooks& hooks = {});
  ServedRun serve_lines(const std::vector<std::string>& lines, const ServeHooks& hooks = {});

  std::filesystem::path dir_;
  std::filesystem::path root_;
  std::filesystem::path db_;
};

// The initialize request that opens most runs, and helpers for request lines.
std::string initialize_line(std::string_view protocol_version = "2025-11-25");
std::string call_line(int id, std::string_view tool, std::string_view arguments_json);
// The structured content of a tool result answer line; fails the test when
// the line is not one.
nlohmann::json structured_content(const std::string& answer);

}  // namespace trovex::mcp::testing
