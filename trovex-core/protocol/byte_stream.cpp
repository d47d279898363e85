/*
 * Supplies the bytes behind the frames: a source may return fewer bytes than asked, and read_exact
 * loops over it until the buffer is full.
 */
#include "trovex-core/protocol/byte_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "base/platform/process.h"

namespace trovex::protocol {

Status read_exact(ByteSource& source, char* data, std::size_t size) {
  std::size_t done = 0;
  // A size of 0 skips the loop and succeeds without touching the source.
  while (done < size) {
    const std::size_t got = TROVEX_TRY(source.read_some(data + done, size - done));
    if (got == 0) return fail("unexpected end of stream");
    done += got;
  }
  return {};
}

Result<std::size_t> FdSource::read_some(char* data, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd_, data, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    // A signal that comes before any data gives EINTR, and the read is tried again.
    if (errno != EINTR) return fail_errno(errno);
  }
}

Status FdSink::write_all(std::string_view bytes) { return platform::write_all(fd_, bytes, nullptr); }

Result<std::size_t> PrefixedSource::read_some(char* data, std::size_t size) {
  if (used_ < prefix_.size()) {
    // One call never mixes the two parts: with 3 prefix bytes left and 10 asked, it returns 3, and
    // the next call goes to rest_.
    const std::size_t n = std::min(size, prefix_.size() - used_);
    std::memcpy(data, prefix_.data() + used_, n);
    used_ += n;
    return n;
  }
  return rest_.read_some(data, size);
}

Result<std::size_t> StringSource::read_some(char* data, std::size_t size) {
  const std::size_t n = std::min(size, bytes_.size() - pos_);
  if (n > 0) std::memcpy(data, bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace trovex::protocol
