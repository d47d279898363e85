// trovex-extract-worker: extracts the text of one PDF or DOCX document sent
// by trovex on standard input and answers with one frame on standard output.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>

#include <fcntl.h>
#include <unistd.h>

#include "trovex-extract-worker/sandbox.h"
#include "trovex-extract-worker/worker_main.h"

namespace {

int g_private_error = -1;

// Keeps private copies of standard output and error for the frame and the
// failure line, and points descriptors 1 and 2 at /dev/null so that no
// library can write anything else to them.
bool isolate_standard_streams(int& output, int& error) {
  output = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  error = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (output < 0 || error < 0) return false;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return false;
  const bool redirected = ::dup2(null, STDOUT_FILENO) >= 0 && ::dup2(null, STDERR_FILENO) >= 0;
  if (null > STDERR_FILENO) ::close(null);
  return redirected;
}

// An exception that escapes where it cannot be caught still ends the run on
// the failure path, not with the runtime's own message.
[[noreturn]] void on_terminate() {
  if (g_private_error >= 0) {
    const std::string_view line = trovex::worker::kFailureLine;
    [[maybe_unused]] const ssize_t put = ::write(g_private_error, line.data(), line.size());
  }
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  int output = -1;
  int error = -1;
  if (!isolate_standard_streams(output, error)) {
    if (error >= 0) g_private_error = error;
    on_terminate();
  }
  g_private_error = error;
  std::set_terminate(on_terminate);
  // A reader that goes away makes our write fail as a value, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // Before anything of the request is read. A filter that cannot be
  // installed fails the run at the job check, after the length prefix.
  trovex::worker::install_sandbox();

  const trovex::worker::WorkerStreams streams{STDIN_FILENO, output, error};
  const int status = trovex::worker::worker_main(
      std::span<const char* const>(argv, static_cast<std::size_t>(argc)), streams);
  return status;
}
