/*
 * Wraps the Linux file, path and signal calls. Functions returning Result or Status turn a failed
 * system call into an I/O error holding its errno. Open descriptors pass straight into a UniqueFd,
 * so an early return closes them, and a FileLock lasts as long as the descriptor it owns.
 */
#include "base/platform/fs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace trovex::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // `release` empties `other` before the old descriptor is closed, so one owner remains; the
  // self-check leaves self-assignment without effect.
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<RegularFile> open_regular_file(const std::filesystem::path& path, FollowLinks follow) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (follow == FollowLinks::kNo) flags |= O_NOFOLLOW;
  RegularFile file;
  file.fd.reset(::open(path.c_str(), flags));
  if (!file.fd) return fail_errno(errno);
  // Asking the open descriptor, not the path, ensures the status describes the file that will be
  // read even if the path is replaced meanwhile.
  if (::fstat(file.fd.get(), &file.status) != 0) return fail_errno(errno);
  if (!S_ISREG(file.status.st_mode)) return fail_errno(S_ISDIR(file.status.st_mode) ? EISDIR : EINVAL);
  return file;
}

Result<std::filesystem::path> canonicalize(const std::filesystem::path& path) {
  // With a null buffer `realpath` allocates the result, which must be released with `free`.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail_errno(errno);
  std::filesystem::path out(resolved);
  std::free(resolved);
  return out;
}

Result<std::filesystem::path> current_executable() {
  std::string buffer(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) return fail_errno(errno);
  // `readlink` cuts a long target short without an error, so a completely filled buffer is treated
  // as truncated.
  if (static_cast<std::size_t>(n) >= buffer.size()) return fail_errno(ENAMETOOLONG);
  buffer.resize(static_cast<std::size_t>(n));
  return std::filesystem::path(buffer);
}

Result<std::filesystem::path> user_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative or empty value counts as unset and falls through to HOME, which must be absolute
  // too.
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / "trovex";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::filesystem::path(home) / ".local" / "share" / "trovex";
  return fail("platform application data directory is unavailable");
}

std::string executable_name(std::string_view base_name) { return std::string(base_name); }

Status sync_file(int fd) {
  if (::fsync(fd) != 0) return fail_errno(errno);
  return {};
}

Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail_errno(errno);
  return {};
}

Result<FileLock> FileLock::try_acquire(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return fail_errno(errno);
  // `flock` belongs to this open of the file, so a second `try_acquire` on it fails even within
  // the same process.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return fail_errno(errno);
  return FileLock(std::move(fd));
}

// Applies to the whole process: writing to a pipe without readers then fails with EPIPE.
void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace trovex::platform
