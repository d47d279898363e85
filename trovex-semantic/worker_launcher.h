// Where embedding workers are started.
//
// The kernel ties a child's death signal to the thread that forked it, not
// to the process: a worker started on a short-lived thread (an MCP tool call
// runs on a pool thread, and the CPU restart runs on whichever thread made
// the request) would be killed as soon as that thread ends, while its
// session lives on. Turning the death signal off instead would let a worker
// outlive a crashed or killed trovex. So every embedding worker is started on
// one launcher thread that lives as long as the process: the death signal
// then fires only when the process itself ends, and the session's owner
// still kills and reaps the worker's whole group on every ordinary path.
#pragma once

#include "base/error.h"
#include "base/platform/process.h"

namespace trovex {

// Starts the child on the launcher thread (created on first use) and waits
// for the start to finish; safe from any thread.
Result<platform::ChildProcess> spawn_on_launcher_thread(const platform::SpawnOptions& options);

}  // namespace trovex
