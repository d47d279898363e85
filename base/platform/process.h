// Child processes: started with an explicit argument list and their three
// standard streams on new pipes, optionally confined to a resource job, and
// always killed (with everything they started in their process group) and
// reaped by their owner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/platform/fs.h"

namespace trovex::platform {

// The resource job of a confined child: its address space (RLIMIT_AS, soft
// and hard; a lower hard limit the parent already runs under is kept) and no
// core dumps.
struct ProcessJob {
  static constexpr std::uint64_t kDefaultAddressSpaceBytes = 536'870'912;  // 512 MiB
  std::uint64_t address_space_bytes = kDefaultAddressSpaceBytes;
};

// Where a child's standard input comes from and its standard error goes.
enum class StdinSource { kPipe, kNull };    // kNull: /dev/null, read-only
enum class StderrTarget { kPipe, kInherit };  // kInherit: the parent's own

struct SpawnOptions {
  // Started as given: no PATH search, not canonicalised.
  std::filesystem::path executable;
  // argv[1..]; argv[0] is the executable.
  std::vector<std::string> arguments;
  // The child gets SIGKILL when the thread that started it ends (the kernel
  // ties PR_SET_PDEATHSIG to the starting thread, not the process), so this
  // suits children owned by a call on one thread. Children that outlive
  // their starting thread must turn it off.
  bool kill_with_parent = true;
  // Resource limits applied between fork and exec.
  std::optional<ProcessJob> job;
  // Standard output is always a pipe; the other two default to pipes. A
  // stream that is not a pipe leaves its pipe end below empty.
  StdinSource stdin_source = StdinSource::kPipe;
  StderrTarget stderr_target = StderrTarget::kPipe;
};

// How a child ended.
struct ExitStatus {
  bool exited = false;  // exited normally with `code`; else killed by `signal`
  int code = 0;
  int signal = 0;
  bool success() const { return exited && code == 0; }
  // "exit status 3" / "killed by signal 9"
  std::string describe() const;
};

// One started child, in a process group of its own (group id = pid). The
// parent ends of its pipes are close-on-exec and non-blocking; read and write
// them with `read_some` and `write_all` below. Dropping the owner kills the
// whole group and reaps the child, on every path.
class ChildProcess {
 public:
  // Forks and execs. The child starts with signals at their defaults and
  // unblocked, descriptors 0-2 on the pipes (or /dev/null, or the parent's
  // standard error, as asked) and every other descriptor closed. A failure to exec (a missing file, a bad path) or to set up the
  // child is returned as the system's error once the child is gone.
  static Result<ChildProcess> spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }

  // The parent ends of the pipes; move them out to hand them to threads.
  UniqueFd& stdin_pipe() { return stdin_; }
  UniqueFd& stdout_pipe() { return stdout_; }
  UniqueFd& stderr_pipe() { return stderr_; }

  // Whether the child has exited, without reaping it: its pid stays
  // reserved, so a later kill can never reach a reused pid. Absent while it
  // runs.
  Result<std::optional<ExitStatus>> poll_exit();

  // Kills the child's process group with SIGKILL (also when the child has
  // already exited: what it started may still run), then reaps the child.
  // Idempotent; returns how the child ended, absent when it was reaped before
  // or the wait failed.
  std::optional<ExitStatus> kill_and_reap();

 private:
  ChildProcess(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err)
      : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}

  pid_t pid_ = -1;
  bool reaped_ = true;  // nothing to reap for an empty owner
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

// A one-shot signal (an eventfd) that threads blocked on pipes also wait on,
// so that a pipe another process keeps open cannot hang them.
class CancelSignal {
 public:
  static Result<CancelSignal> create();
  // Wakes every current and future waiter. Safe from any thread.
  void fire() const;
  bool fired() const;
  int fd() const { return fd_.get(); }

 private:
  explicit CancelSignal(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Reads up to `size` bytes from a (possibly non-blocking) descriptor, waiting
// for data; 0 is the end of the stream. ECANCELED once `cancel` fired.
Result<std::size_t> read_some(int fd, char* data, std::size_t size, const CancelSignal* cancel);
// Writes every byte, waiting for room; EPIPE when the reader is gone (with
// SIGPIPE ignored), ECANCELED once `cancel` fired.
Status write_all(int fd, std::string_view bytes, const CancelSignal* cancel);

// Names the calling thread (cut to the 15 bytes the kernel keeps).
void set_current_thread_name(std::string_view name);
std::string current_thread_name();

}  // namespace trovex::platform
