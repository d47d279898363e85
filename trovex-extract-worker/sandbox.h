// The worker's system-call filter: on Linux the part of the resource job
// that keeps a hostile document from reaching beyond the worker. Once
// installed (for the process and everything it could start), creating a
// process (fork, vfork, clone without CLONE_THREAD, clone3, execve,
// execveat), creating a socket, opening a file for writing and changing a
// file or folder by name (truncate, unlink, rename, link, mkdir...) fail with
// EPERM (ENOSYS for the calls whose arguments a filter cannot see: clone3,
// openat2), and io_uring, which would bypass the filter, is refused too.
// Threads, reads and writes to descriptors already open stay allowed.
//
// Built without the rest of the system, so that an unsanitized probe program
// can install the same filter in tests.
#pragma once

namespace trovex::worker {

// Installs the filter (and no-new-privileges, which it requires). Returns 0,
// or the errno of the failure; nothing is installed then.
int install_sandbox();

// Whether the calling process runs under the filter: a filter is in place
// and a socket cannot be created.
bool sandbox_active();

}  // namespace trovex::worker
