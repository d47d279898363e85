// The worker's check of the resource job its parent started it under. On
// Linux the job is: a parent-death signal of SIGKILL (the job's kill on
// close) and a hard address-space limit of at most 512 MiB (its process
// memory limit), both set by the parent between fork and exec, and the
// worker's own system-call filter (sandbox.h), which keeps anything it could
// start from leaving the job.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"

namespace trovex::worker {

inline constexpr std::uint64_t kMaxJobMemoryBytes = 536'870'912;

struct JobReading {
  int death_signal = 0;                          // prctl(PR_GET_PDEATHSIG); 0 = none
  std::optional<std::uint64_t> memory_limit;     // hard RLIMIT_AS; none = unlimited
  bool confined = false;                         // the system-call filter is in place
};

// The limits of the calling process itself.
JobReading read_own_job();

// No death signal and no limit: not started under a job ("Extraction worker
// requires parent resource job"). Anything short of a SIGKILL death signal,
// a limit in 1..=512 MiB and the filter: "Extraction worker job resource
// policy is missing".
Status check_job_policy(const JobReading& job);

}  // namespace trovex::worker
