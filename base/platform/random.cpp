#include "base/platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace trovex::platform {

Status fill_random(std::span<std::byte> out) {
  // getrandom returns at most 32 MiB per call and may be interrupted.
  while (!out.empty()) {
    const ssize_t got = ::getrandom(out.data(), out.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    out = out.subspan(static_cast<std::size_t>(got));
  }
  return {};
}

}  // namespace trovex::platform
