#include <fmt/format.h>

#include "trovex-cli/program.h"

namespace trovex {

Status run_cli(CliCommand command) {
  static constexpr const char* kNames[] = {"mcp", "setup", "index", "search", "embed", "stats"};
  return failf("{} is not available in this build", kNames[command.index()]);
}

}  // namespace trovex
