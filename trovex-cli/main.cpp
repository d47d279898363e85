/*
 * Ignores SIGPIPE, then hands all arguments, program name included, to run_program.
 */
#include <string>
#include <vector>

#include "base/platform/fs.h"
#include "trovex-cli/program.h"

int main(int argc, char** argv) {
  // Comes first so that writing to a closed pipe cannot kill the process.
  trovex::platform::ignore_sigpipe();
  const std::vector<std::string> args(argv, argv + argc);
  return trovex::run_program(args);
}
