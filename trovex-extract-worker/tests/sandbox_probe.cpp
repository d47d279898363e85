// A worker replaced by hostile code: installs the worker's system-call
// filter, then tries to start processes, open sockets and write files, and
// prints what became of each attempt ("name=ok" or "name=ERRNO").
#include <fcntl.h>
#include <spawn.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/sched.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "trovex-extract-worker/sandbox.h"

extern char** environ;

namespace {

void report(const char* name, int error) {
  std::printf("%s=%s\n", name, error == 0 ? "ok" : strerrorname_np(error));
}

int result_of(long rc) { return rc >= 0 ? 0 : errno; }

// A call that would start a process: a child that does come to life ends at
// once, and the parent reaps it.
int started(long pid) {
  if (pid == 0) ::_exit(0);
  if (pid > 0) ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
  return result_of(pid);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scratch = argc > 1 ? argv[1] : "/tmp";
  std::printf("active_before=%d\n", trovex::worker::sandbox_active());
  std::printf("installed=%d\n", trovex::worker::install_sandbox());
  std::printf("active_after=%d\n", trovex::worker::sandbox_active());

  report("fork", started(::fork()));
  report("vfork", started(::vfork()));
  report("clone", started(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)));
  clone_args args{};
  args.exit_signal = SIGCHLD;
  report("clone3", started(::syscall(SYS_clone3, &args, sizeof args)));

  pid_t spawned = -1;
  char* const spawn_argv[] = {const_cast<char*>("true"), nullptr};
  const int spawn_error = ::posix_spawn(&spawned, "/bin/true", nullptr, nullptr, spawn_argv, environ);
  if (spawn_error == 0) ::waitpid(spawned, nullptr, 0);
  report("spawn", spawn_error);

  std::fflush(stdout);
  ::execl("/bin/true", "true", static_cast<char*>(nullptr));
  report("exec", errno);
  ::syscall(SYS_execveat, AT_FDCWD, "/bin/true", spawn_argv, environ, 0);
  report("execveat", errno);

  const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  report("socket", result_of(tcp));
  int pair[2];
  report("socketpair", result_of(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair)));

  const std::string target = scratch + "/written";
  report("create_open", result_of(::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)));
  report("write_open", result_of(::open("/dev/null", O_WRONLY | O_CLOEXEC)));
  report("rdwr_open", result_of(::openat(AT_FDCWD, "/dev/null", O_RDWR | O_CLOEXEC)));
  report("plain_open", result_of(::syscall(SYS_open, "/dev/null", O_WRONLY | O_CLOEXEC)));
  report("creat", result_of(::syscall(SYS_creat, target.c_str(), 0600)));
  // Opened for reading, but emptied: a write all the same.
  const std::string kept = scratch + "/kept";
  report("truncate_open", result_of(::open(kept.c_str(), O_RDONLY | O_TRUNC | O_CLOEXEC)));
  report("truncate", result_of(::truncate(kept.c_str(), 0)));
  report("unlink", result_of(::unlink(kept.c_str())));
  report("rename", result_of(::rename(kept.c_str(), target.c_str())));
  report("link", result_of(::link(kept.c_str(), target.c_str())));
  report("mkdir", result_of(::mkdir(target.c_str(), 0700)));
  report("read_open", result_of(::open("/proc/self/status", O_RDONLY | O_CLOEXEC)));
  report("io_uring", result_of(::syscall(SYS_io_uring_setup, 1, nullptr)));

  bool ran = false;
  std::thread thread([&] { ran = true; });
  thread.join();
  report("thread", ran ? 0 : EINVAL);
  return 0;
}
