// The platform layer: what the system needs of the operating system's files,
// paths and signals, in one place.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>

#include "base/error.h"

namespace trovex::platform {

// An owned file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// An open regular file and what fstat said of it.
struct RegularFile {
  UniqueFd fd;
  struct stat status {};
};

enum class FollowLinks : bool { kNo, kYes };

// Opens `path` read-only, close-on-exec and non-blocking (a FIFO cannot hang
// the open), not following a final link unless asked, and admits only a
// regular file: a directory is EISDIR, a FIFO, socket or device EINVAL, a
// final link under FollowLinks::kNo ELOOP, all as I/O errors.
Result<RegularFile> open_regular_file(const std::filesystem::path& path, FollowLinks follow);

// The absolute path with every link resolved (realpath); an I/O error when a
// component does not exist.
Result<std::filesystem::path> canonicalize(const std::filesystem::path& path);

// The running program, from /proc/self/exe.
Result<std::filesystem::path> current_executable();

// ${XDG_DATA_HOME:-$HOME/.local/share}/trovex; an error when neither is set.
Result<std::filesystem::path> user_data_dir();

// The platform's name for an executable: Linux programs have no suffix.
std::string executable_name(std::string_view base_name);

// Flushes a file's data and metadata to the device.
Status sync_file(int fd);
// Atomically replaces `to` with `from` (same directory).
Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// An exclusive, non-waiting lock on a file, released when dropped.
class FileLock {
 public:
  // Opens (creating) `path` and takes the lock; kAlreadyLocked when another
  // holder has it.
  static Result<FileLock> try_acquire(const std::filesystem::path& path);
  static constexpr int kAlreadyLocked = EWOULDBLOCK;

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// A broken pipe to a child must be an error value, not a signal.
void ignore_sigpipe();

}  // namespace trovex::platform
