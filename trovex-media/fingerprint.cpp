/*
 * Identifies a file by canonical path, SHA-256, size and modification time. The size and time are
 * taken when the file is opened, the content is hashed within the byte budget, and the finished
 * record is compared with the file on disk. Callers can repeat that last comparison later to learn
 * whether the file has changed since.
 */
#include "trovex-media/fingerprint.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "base/numeric.h"
#include "base/platform/fs.h"
#include "base/sha256.h"

namespace trovex::media {

namespace {

constexpr std::size_t kReadUnit = 65'536;

// Nanoseconds since the epoch, from the kernel's seconds and nanoseconds.
Result<std::int64_t> mtime_nanoseconds(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_nsec < 0)
    return fail("Media modification time lies before the Unix epoch");
  // The product is formed in 128 bits, because it outgrows 64 unsigned bits from about 18.4
  // billion seconds on. The narrower signed range of the result is checked separately below.
  const unsigned __int128 ns =
      static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  if (ns > std::numeric_limits<std::uint64_t>::max())
    return fail(Error(std::string(kNumberTooLarge)).context("Unsupported media timestamp"));
  auto value = to_int64(static_cast<std::uint64_t>(ns));
  if (!value) return fail(std::move(value).error().context("Unsupported media timestamp"));
  return *value;
}

}  // namespace

Error media_file_too_large(std::uint64_t budget) { return Error(fmt::format("Media file exceeds {} bytes", budget)); }

Result<MediaFingerprint> fingerprint_media_file(const std::filesystem::path& path, std::uint64_t budget) {
  auto file = TROVEX_TRY(platform::open_regular_file(path, platform::FollowLinks::kYes));
  const auto size = static_cast<std::uint64_t>(file.status.st_size);
  // Refuses a file already over the budget before a byte is read.
  if (size > budget) return fail(media_file_too_large(budget));
  const std::int64_t mtime_ns = TROVEX_TRY(mtime_nanoseconds(file.status));

  // Read through budget + 1 bytes, so a file that grew past the budget is
  // caught without reading it all; the largest budget has no limit.
  const bool unlimited = budget == std::numeric_limits<std::uint64_t>::max();
  // For the largest budget, adding one would wrap to 0. With a budget of 10 the limit is 11: the
  // eleventh byte raises count above the budget and ends the read with an error.
  const std::uint64_t limit = unlimited ? budget : budget + 1;
  std::vector<char> buffer(kReadUnit);
  Sha256 hash;
  std::uint64_t count = 0;
  for (;;) {
    const std::uint64_t room = unlimited ? kReadUnit : std::min<std::uint64_t>(kReadUnit, limit - count);
    if (room == 0) break;
    const ssize_t n = ::read(file.fd.get(), buffer.data(), static_cast<std::size_t>(room));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    count += static_cast<std::uint64_t>(n);
    if (count > budget) return fail("Media grew past file budget");
  }
  MediaFingerprint fingerprint;
  fingerprint.path = TROVEX_TRY(platform::canonicalize(path));
  fingerprint.sha256 = hash.finish_hex();
  // Catches a file that shrank, or grew within the budget, during hashing. An empty file passes,
  // with both values 0.
  if (count != size) return fail("Media changed while fingerprinting");
  fingerprint.size = count;
  fingerprint.mtime_ns = mtime_ns;
  // Looks the file up again by its canonical path, so a replacement with another size or time is
  // noticed too.
  TROVEX_TRY(verify_media_unchanged(fingerprint));
  return fingerprint;
}

// Compares metadata and does not hash the content again, so a check costs one stat call. Times
// must match to the nanosecond.
Status verify_media_unchanged(const MediaFingerprint& fingerprint) {
  struct stat st {};
  if (::stat(fingerprint.path.c_str(), &st) != 0) return fail_errno(errno);
  if (static_cast<std::uint64_t>(st.st_size) != fingerprint.size) return fail("Media changed during indexing");
  const std::int64_t mtime_ns = TROVEX_TRY(mtime_nanoseconds(st));
  if (mtime_ns != fingerprint.mtime_ns) return fail("Media changed during indexing");
  return {};
}

}  // namespace trovex::media
