#include "base/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace trovex::platform {

namespace {

// What the child reports through its close-on-exec pipe when a step before or
// at exec fails. End of file on that pipe without a report means exec ran.
struct ChildReport {
  int step;
  int error;
};

enum ChildStep : int { kStepGroup = 1, kStepDeathSignal, kStepLimits, kStepDescriptors, kStepExec };

// Only async-signal-safe calls from here on: the child of a threaded process
// may not touch locks another thread held at fork.
[[noreturn]] void child_fail(int report_fd, int step, int error) {
  const ChildReport report{step, error};
  [[maybe_unused]] ssize_t ignored = ::write(report_fd, &report, sizeof report);
  ::_exit(127);
}

struct ChildPlan {
  const char* executable;
  char* const* argv;
  pid_t parent;
  bool kill_with_parent;
  bool limit;
  struct rlimit address_space;
  long max_fd;
  int stdin_fd;
  int stdout_fd;
  int stderr_fd;
  int report_fd;
};

// Closes [first, last]; without close_range (kernels before 5.9) one by one
// up to the descriptor limit read before fork.
void close_from(unsigned first, unsigned last, long max_fd) {
  if (first > last) return;
  if (::close_range(first, last, 0) == 0) return;
  for (long fd = first; fd <= static_cast<long>(last) && fd < max_fd; ++fd) ::close(static_cast<int>(fd));
}

[[noreturn]] void run_child(const ChildPlan& plan) {
  // Every signal is blocked (the parent blocked them around fork), so no
  // inherited handler can run here; reset them all before unblocking.
  struct sigaction default_action;
  std::memset(&default_action, 0, sizeof default_action);
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);

  int report = plan.report_fd;
  if (::setpgid(0, 0) != 0) child_fail(report, kStepGroup, errno);
  if (plan.kill_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) child_fail(report, kStepDeathSignal, errno);
    // The parent may have died before the death signal was armed.
    if (::getppid() != plan.parent) ::_exit(127);
  }
  if (plan.limit) {
    if (::setrlimit(RLIMIT_AS, &plan.address_space) != 0) child_fail(report, kStepLimits, errno);
    const struct rlimit no_core = {0, 0};
    if (::setrlimit(RLIMIT_CORE, &no_core) != 0) child_fail(report, kStepLimits, errno);
  }

  // Lift every descriptor we keep above 2 first, so that placing 0-2 cannot
  // overwrite one still needed (the parent may run with 0-2 closed).
  const int in = ::fcntl(plan.stdin_fd, F_DUPFD_CLOEXEC, 3);
  const int out = ::fcntl(plan.stdout_fd, F_DUPFD_CLOEXEC, 3);
  const int err = ::fcntl(plan.stderr_fd, F_DUPFD_CLOEXEC, 3);
  if (in < 0 || out < 0 || err < 0) child_fail(report, kStepDescriptors, errno);
  report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
  if (report < 0) child_fail(plan.report_fd, kStepDescriptors, errno);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
    child_fail(report, kStepDescriptors, errno);
  close_from(3, static_cast<unsigned>(report) - 1, plan.max_fd);
  close_from(static_cast<unsigned>(report) + 1, ~0U, plan.max_fd);

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.executable, plan.argv, environ);
  child_fail(report, kStepExec, errno);
}

Status make_pipe(std::array<UniqueFd, 2>& ends) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail_errno(errno);
  ends[0].reset(fds[0]);
  ends[1].reset(fds[1]);
  return {};
}

Status set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail_errno(errno);
  return {};
}

ExitStatus from_wait_status(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) {
    out.exited = true;
    out.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
  return out;
}

// Waits until `fd` is ready (or hung up) or the cancel signal fired
// (ECANCELED).
Status wait_ready(int fd, short events, const CancelSignal* cancel) {
  for (;;) {
    struct pollfd fds[2] = {{fd, events, 0}, {cancel != nullptr ? cancel->fd() : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (fds[1].revents != 0) return fail_errno(ECANCELED);
    if (fds[0].revents != 0) return {};
  }
}

}  // namespace

std::string ExitStatus::describe() const {
  if (exited) return fmt::format("exit status {}", code);
  return fmt::format("killed by signal {}", signal);
}

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
  // Everything the child needs is built before fork.
  const std::string executable = options.executable.string();
  std::vector<char*> argv;
  argv.reserve(options.arguments.size() + 2);
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const std::string& argument : options.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // in[0], out[1], err[1] are the child's ends; in[1], out[0], err[0] the
  // parent's, left empty for a stream that is not a pipe.
  std::array<UniqueFd, 2> in, out, err, report;
  if (options.stdin_source == StdinSource::kPipe) {
    TROVEX_TRY(make_pipe(in));
  } else {
    in[0].reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!in[0]) return fail_errno(errno);
  }
  TROVEX_TRY(make_pipe(out));
  if (options.stderr_target == StderrTarget::kPipe) {
    TROVEX_TRY(make_pipe(err));
  } else {
    // A copy, so that the child's end can be closed here like a pipe's; a
    // parent running with descriptor 2 closed passes /dev/null on.
    err[1].reset(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
    if (!err[1]) err[1].reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!err[1]) return fail_errno(errno);
  }
  TROVEX_TRY(make_pipe(report));

  ChildPlan plan{};
  plan.executable = executable.c_str();
  plan.argv = argv.data();
  plan.parent = ::getpid();
  plan.kill_with_parent = options.kill_with_parent;
  plan.limit = options.job.has_value();
  if (options.job) {
    // A hard limit cannot be raised: under a stricter inherited one (a
    // `ulimit -v` shell) the child keeps that, which still honours the job.
    rlim_t bytes = static_cast<rlim_t>(options.job->address_space_bytes);
    struct rlimit inherited {};
    if (::getrlimit(RLIMIT_AS, &inherited) == 0 && inherited.rlim_max != RLIM_INFINITY &&
        inherited.rlim_max < bytes)
      bytes = inherited.rlim_max;
    plan.address_space.rlim_cur = bytes;
    plan.address_space.rlim_max = bytes;
  }
  plan.max_fd = ::sysconf(_SC_OPEN_MAX);
  if (plan.max_fd < 0) plan.max_fd = 65'536;
  plan.stdin_fd = in[0].get();
  plan.stdout_fd = out[1].get();
  plan.stderr_fd = err[1].get();
  plan.report_fd = report[1].get();

  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) run_child(plan);
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return fail_errno(fork_errno);

  // From here the child is owned: every early return kills and reaps it.
  ChildProcess child(pid, std::move(in[1]), std::move(out[0]), std::move(err[0]));
  child.reaped_ = false;
  in[0].reset();
  out[1].reset();
  err[1].reset();
  report[1].reset();

  ChildReport failure{};
  std::size_t got = 0;
  while (got < sizeof failure) {
    const ssize_t n = ::read(report[0].get(), reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == sizeof failure) {
    child.kill_and_reap();
    return fail_errno(failure.error);
  }

  if (child.stdin_) TROVEX_TRY(set_nonblocking(child.stdin_.get()));
  TROVEX_TRY(set_nonblocking(child.stdout_.get()));
  if (child.stderr_) TROVEX_TRY(set_nonblocking(child.stderr_.get()));
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, true);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { kill_and_reap(); }

Result<std::optional<ExitStatus>> ChildProcess::poll_exit() {
  if (reaped_) return fail_errno(ECHILD);
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (info.si_pid == 0) return std::optional<ExitStatus>();
    ExitStatus status;
    if (info.si_code == CLD_EXITED) {
      status.exited = true;
      status.code = info.si_status;
    } else {
      status.signal = info.si_status;
    }
    return std::optional<ExitStatus>(status);
  }
}

std::optional<ExitStatus> ChildProcess::kill_and_reap() {
  if (reaped_) return std::nullopt;
  // The unreaped child keeps its pid and so its group id reserved: this can
  // reach only the group it leads.
  ::killpg(pid_, SIGKILL);
  reaped_ = true;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, 0);
    if (done == pid_) return from_wait_status(status);
    if (done < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

Result<CancelSignal> CancelSignal::create() {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return fail_errno(errno);
  return CancelSignal(std::move(fd));
}

void CancelSignal::fire() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(fd_.get(), &one, sizeof one);
}

bool CancelSignal::fired() const {
  struct pollfd pfd = {fd_.get(), POLLIN, 0};
  return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN) != 0;
}

Result<std::size_t> read_some(int fd, char* data, std::size_t size, const CancelSignal* cancel) {
  for (;;) {
    TROVEX_TRY(wait_ready(fd, POLLIN, cancel));
    const ssize_t got = ::read(fd, data, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return fail_errno(errno);
  }
}

Status write_all(int fd, std::string_view bytes, const CancelSignal* cancel) {
  while (!bytes.empty()) {
    TROVEX_TRY(wait_ready(fd, POLLOUT, cancel));
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail_errno(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

void set_current_thread_name(std::string_view name) {
  char buffer[16] = {};
  std::memcpy(buffer, name.data(), name.size() < 15 ? name.size() : 15);
  ::pthread_setname_np(::pthread_self(), buffer);
}

std::string current_thread_name() {
  char buffer[16] = {};
  if (::pthread_getname_np(::pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
}

}  // namespace trovex::platform
