#include "trovex-extract-worker/sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include <linux/seccomp.h>

namespace trovex::worker {

namespace {

// Flags of open(2) that make an open one for writing; any one refuses it
// (O_TMPFILE needs a write mode, so it is covered).
constexpr unsigned kWriteFlags[] = {O_WRONLY, O_RDWR, O_CREAT, O_TRUNC};

int add_rules(scmp_filter_ctx filter) {
  const auto eperm = SCMP_ACT_ERRNO(EPERM);
  for (const int call : {SCMP_SYS(fork), SCMP_SYS(vfork), SCMP_SYS(execve), SCMP_SYS(execveat), SCMP_SYS(socket),
                         SCMP_SYS(socketpair), SCMP_SYS(creat), SCMP_SYS(io_uring_setup)}) {
    if (int rc = seccomp_rule_add(filter, eperm, call, 0); rc != 0) return -rc;
  }
  // Calls that change files or folders by name without opening them: a
  // worker that may not open a file for writing may not empty, remove,
  // rename or create one either.
  for (const int call : {SCMP_SYS(truncate), SCMP_SYS(unlink), SCMP_SYS(unlinkat), SCMP_SYS(rename),
                         SCMP_SYS(renameat), SCMP_SYS(renameat2), SCMP_SYS(link), SCMP_SYS(linkat),
                         SCMP_SYS(symlink), SCMP_SYS(symlinkat), SCMP_SYS(mkdir), SCMP_SYS(mkdirat),
                         SCMP_SYS(rmdir), SCMP_SYS(mknod), SCMP_SYS(mknodat)}) {
    if (int rc = seccomp_rule_add(filter, eperm, call, 0); rc != 0) return -rc;
  }
  // Their arguments sit behind a pointer the filter cannot read; the C
  // library falls back to the plain calls on ENOSYS (threads to clone).
  for (const int call : {SCMP_SYS(clone3), SCMP_SYS(openat2)}) {
    if (int rc = seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), call, 0); rc != 0) return -rc;
  }
  // A clone that makes a thread shares the process; any other makes one.
  if (int rc = seccomp_rule_add(filter, eperm, SCMP_SYS(clone), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0));
      rc != 0)
    return -rc;
  for (const unsigned flag : kWriteFlags) {
    if (int rc = seccomp_rule_add(filter, eperm, SCMP_SYS(open), 1, SCMP_A1(SCMP_CMP_MASKED_EQ, flag, flag)); rc != 0)
      return -rc;
    if (int rc = seccomp_rule_add(filter, eperm, SCMP_SYS(openat), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, flag, flag));
        rc != 0)
      return -rc;
  }
  return 0;
}

}  // namespace

int install_sandbox() {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) return ENOMEM;
  int error = add_rules(filter);
  if (error == 0) error = -seccomp_load(filter);
  seccomp_release(filter);
  return error;
}

bool sandbox_active() {
  if (::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) != SECCOMP_MODE_FILTER) return false;
  const int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    ::close(probe);
    return false;
  }
  return errno == EPERM;
}

}  // namespace trovex::worker
