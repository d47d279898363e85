#include "trovex-cli/output.h"

#include <unistd.h>

#include <cerrno>

namespace trovex {

namespace {

Status write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Status write_stdout(std::string_view text) {
  return with_context(write_all(STDOUT_FILENO, text), "Cannot write to standard output");
}

void write_stderr(std::string_view text) { (void)write_all(STDERR_FILENO, text); }

}  // namespace trovex
