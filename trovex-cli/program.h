// The program entry of `trovex`: parse, run one subcommand, report, exit.
#pragma once

#include <span>
#include <string>

#include "base/error.h"
#include "trovex-cli/cli_command.h"

namespace trovex {

// Runs exactly one subcommand and writes its output; never ends the process.
Status run_cli(CliCommand command);

// The whole program on raw argument bytes (program path first); returns the
// exit status: 0 success, 1 after an error report, 2 for a command-line error.
int run_program(std::span<const std::string> args);

}  // namespace trovex
