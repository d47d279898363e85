// `trovex mcp`: one existing index served read-only as the MCP tools search,
// read_source and stats over standard input and output until the input ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "base/error.h"
#include "trovex-cli/mcp/tool_bodies.h"

namespace trovex::mcp {

struct ServeOptions {
  std::filesystem::path db;
  std::optional<std::filesystem::path> model_dir;
  std::optional<std::filesystem::path> embedding_worker;
  std::uint8_t cpu_threads = 1;
};

// Test seams; a production server sets none.
struct ServeHooks {
  // Runs on the body thread before each admitted body, with the permit held.
  std::function<void()> before_body;
};

// Protocol versions the server speaks, its own first: a client's requested
// version is echoed when it is one of these, else the server answers its own.
inline constexpr std::string_view kProtocolVersions[] = {"2026-07-28", "2025-11-25", "2025-06-18", "2025-03-26",
                                                         "2024-11-05"};

// The whole command: opens the index, writes the readiness line to standard
// error and serves standard input and output. Success once serving ended
// after initialisation; start-up failures and a connection that ends before
// the client initialised it are errors.
Status serve(const ServeOptions& options, const ServeHooks& hooks = {});

// Serves one connection on a ready state: messages are read from `in_fd`,
// answers written to `out_fd`. Returns once the input ends, breaks or holds
// an undecodable line, after the body in flight has written its answer.
Status serve_connection(McpState state, int in_fd, int out_fd, const ServeHooks& hooks = {});

}  // namespace trovex::mcp
