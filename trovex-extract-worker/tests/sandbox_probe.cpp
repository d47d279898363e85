// A worker replaced by hostile code: installs the worker's system-call
// filter, then tries to start processes, open sockets and write files, and
// prints what became of each attempt ("name=ok" or "name=ERRNO").
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

int result_of(int rc) { return rc >= 0 ? 0 : errno; }

}  // namespace

int main(int argc, char** argv) {
  const std::string scratch = argc > 1 ? argv[1] : "/tmp";
  std::printf("active_before=%d\n", trovex::worker::sandbox_active());
  std::printf("installed=%d\n", trovex::worker::install_sandbox());
  std::printf("active_after=%d\n", trovex::worker::sandbox_active());

  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  if (child > 0) ::waitpid(child, nullptr, 0);
  report("fork", result_of(child));

  pid_t spawned = -1;
  char* const spawn_argv[] = {const_cast<char*>("true"), nullptr};
  const int spawn_error = ::posix_spawn(&spawned, "/bin/true", nullptr, nullptr, spawn_argv, environ);
  if (spawn_error == 0) ::waitpid(spawned, nullptr, 0);
  report("spawn", spawn_error);

  std::fflush(stdout);
  ::execl("/bin/true", "true", static_cast<char*>(nullptr));
  report("exec", errno);

  const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  report("socket", result_of(tcp));
  int pair[2];
  report("socketpair", result_of(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair)));

  const std::string target = scratch + "/written";
  report("create_open", result_of(::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)));
  report("write_open", result_of(::open("/dev/null", O_WRONLY | O_CLOEXEC)));
  report("rdwr_open", result_of(::openat(AT_FDCWD, "/dev/null", O_RDWR | O_CLOEXEC)));
  report("read_open", result_of(::open("/proc/self/status", O_RDONLY | O_CLOEXEC)));

  bool ran = false;
  std::thread thread([&] { ran = true; });
  thread.join();
  report("thread", ran ? 0 : EINVAL);
  return 0;
}
