// One run of the extraction worker: one request in, one response frame out,
// or the fixed failure line and status 1.
#pragma once

#include <span>
#include <string_view>

#include "trovex-extract-worker/job_policy.h"

namespace trovex::worker {

inline constexpr std::string_view kFailureLine =
    "trovex extraction worker rejected request or resource policy\n";

struct WorkerStreams {
  int input = 0;   // the request
  int output = 1;  // the response frame, nothing else
  int error = 2;   // the failure line, nothing else
};

// Runs the worker's steps; `read_job` is asked about the job only once the
// request's length prefix has arrived. Every failure, an exception included,
// writes kFailureLine to `streams.error` and returns 1; success returns 0.
int worker_main(std::span<const char* const> args, const WorkerStreams& streams,
                JobReading (*read_job)() = read_own_job);

}  // namespace trovex::worker
