// A child for the process tests: reports what it inherited, or plays a
// misbehaving child. Built without sanitizers so it starts under a 512 MiB
// address-space limit.
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Prints one key=value line for each property, then the extra arguments. The process tests match
// these lines as text, so a change to names, order or format has to be made there too.
void describe(int argc, char** argv) {
  // Starts at a value prctl does not report, so a failed call can be told from 0, which means no
  // signal is set.
  int death_signal = -1;
  prctl(PR_GET_PDEATHSIG, &death_signal, 0, 0, 0);
  struct rlimit as {}, core{};
  getrlimit(RLIMIT_AS, &as);
  getrlimit(RLIMIT_CORE, &core);
  sigset_t blocked;
  // With a null new set the call only reads the mask.
  sigprocmask(SIG_SETMASK, nullptr, &blocked);
  int blocked_count = 0;
  // Comparing with 1 keeps an error return of -1 from being counted.
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&blocked, sig) == 1) ++blocked_count;
  struct sigaction pipe_action {};
  sigaction(SIGPIPE, nullptr, &pipe_action);

  std::string fds;
  if (DIR* dir = opendir("/proc/self/fd")) {
    // Listing the directory opens a descriptor of its own, which has to be left out of the
    // inherited ones.
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
      fds += std::string(fds.empty() ? "" : ",") + entry->d_name;
    }
    closedir(dir);
  }
  std::printf("pid=%d\npgid=%d\npdeathsig=%d\nas=%llu/%llu\ncore=%llu/%llu\nblocked=%d\nsigpipe=%s\nfds=%s\n",
              static_cast<int>(getpid()), static_cast<int>(getpgrp()), death_signal,
              static_cast<unsigned long long>(as.rlim_cur), static_cast<unsigned long long>(as.rlim_max),
              static_cast<unsigned long long>(core.rlim_cur), static_cast<unsigned long long>(core.rlim_max),
              blocked_count, pipe_action.sa_handler == SIG_DFL ? "default" : "changed", fds.c_str());
  // Arguments start after the mode word; the brackets make empty ones and inner spaces visible.
  for (int i = 2; i < argc; ++i) std::printf("arg=[%s]\n", argv[i]);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "describe") {
    describe(argc, argv);
    return 0;
  }
  if (mode == "streams") {
    // Which files standard input and error are, as device:inode.
    struct stat in {}, err{};
    fstat(0, &in);
    fstat(2, &err);
    char byte;
    // The read returns 0 at end of input, as with /dev/null, but on an open and empty pipe it
    // would wait.
    std::printf("stdin=%llu:%llu\nstdin_read=%zd\nstderr=%llu:%llu\n",
                static_cast<unsigned long long>(in.st_dev), static_cast<unsigned long long>(in.st_ino),
                read(0, &byte, 1), static_cast<unsigned long long>(err.st_dev),
                static_cast<unsigned long long>(err.st_ino));
    return 0;
  }
  if (mode == "exit") return argc > 2 ? std::atoi(argv[2]) : 0;
  if (mode == "echo") {
    char buffer[4096];
    ssize_t n;
    // Ends at end of input, so the parent must close its writing end. A short write counts as
    // failure.
    while ((n = read(0, buffer, sizeof buffer)) > 0)
      if (write(1, buffer, static_cast<size_t>(n)) != n) return 1;
    return 0;
  }
  if (mode == "tree") {
    // A grandchild in the same process group, then both wait forever.
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      for (;;) pause();
    }
    // The parent learns the grandchild's pid from this line. The flush is needed because output to
    // a pipe is buffered and this process does not exit by itself.
    std::printf("%d\n", static_cast<int>(grandchild));
    std::fflush(stdout);
    for (;;) pause();
  }
  if (mode == "allocate") {
    // Past a 512 MiB address-space limit: the allocation must fail.
    const std::size_t size = std::size_t{1} << 30;
    void* block = std::malloc(size);
    // A distinct code lets the parent tell a refused allocation from success (0) and from an
    // unknown mode (2).
    if (block == nullptr) return 42;
    // Writes to the whole block, so that success means usable memory and not just reserved
    // addresses.
    std::memset(block, 1, size);
    return 0;
  }
  return 2;
}
