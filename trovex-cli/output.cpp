/*
 * Forwards text to the two standard descriptors, reporting a failure for standard output and
 * dropping it for standard error.
 */
#include "trovex-cli/output.h"

#include <unistd.h>

#include "base/platform/process.h"

namespace trovex {

Status write_stdout(std::string_view text) {
  return with_context(platform::write_all(STDOUT_FILENO, text, nullptr), "Cannot write to standard output");
}

void write_stderr(std::string_view text) { (void)platform::write_all(STDERR_FILENO, text, nullptr); }

}  // namespace trovex
