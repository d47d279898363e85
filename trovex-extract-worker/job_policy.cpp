/*
 * Gathers the limits in force on the calling process into a JobReading, then judges that reading
 * in a separate step. The judging makes no system call, so its result depends only on the values
 * passed in.
 */
#include "trovex-extract-worker/job_policy.h"

#include "trovex-extract-worker/sandbox.h"

#include <csignal>

#include <sys/prctl.h>
#include <sys/resource.h>

namespace trovex::worker {

JobReading read_own_job() {
  JobReading job;
  int signal = 0;
  if (::prctl(PR_GET_PDEATHSIG, &signal, 0, 0, 0) == 0) job.death_signal = signal;
  struct rlimit limit {};
  // A failed call and an unlimited hard limit both leave memory_limit empty, and check_job_policy
  // refuses an empty limit.
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_max != RLIM_INFINITY)
    job.memory_limit = static_cast<std::uint64_t>(limit.rlim_max);
  job.confined = sandbox_active();
  return job;
}

Status check_job_policy(const JobReading& job) {
  if (job.death_signal == 0 && !job.memory_limit)
    return fail("Extraction worker requires parent resource job");
  // Only SIGKILL cannot be caught or ignored, so only it kills the worker
  // whenever its parent goes away.
  const bool killed_with_parent = job.death_signal == SIGKILL;
  const bool memory_bounded =
      job.memory_limit && *job.memory_limit >= 1 && *job.memory_limit <= kMaxJobMemoryBytes;
  if (!killed_with_parent || !memory_bounded || !job.confined)
    return fail("Extraction worker job resource policy is missing");
  return {};
}

}  // namespace trovex::worker
