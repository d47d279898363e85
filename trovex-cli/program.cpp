/*
 * Turns raw arguments into an exit status: the parse either yields finished text to print or a
 * command for run_cli, whose failure becomes a report on standard error and status 1.
 */
#include "trovex-cli/program.h"

#include <variant>

#include "trovex-cli/error_report.h"
#include "trovex-cli/output.h"
#include "trovex-cli/parser.h"

namespace trovex {

int run_program(std::span<const std::string> args) {
  ParseOutcome outcome = parse_command_line(args);
  if (auto* exit = std::get_if<ParseExit>(&outcome)) {
    if (exit->to_stderr()) {
      write_stderr(exit->text);
    } else if (Status written = write_stdout(exit->text); !written) {
      // Reported like a command's failed output, not dropped silently.
      write_stderr(format_error_report(written.error()));
      return 1;
    }
    return exit->exit_status();
  }
  // The ParseExit case has returned above, so this get cannot throw.
  Status status = run_cli(std::move(std::get<Cli>(outcome).command));
  if (!status) {
    write_stderr(format_error_report(status.error()));
    return 1;
  }
  return 0;
}

}  // namespace trovex
