#include "trovex-extract-worker/worker_main.h"

#include <cerrno>
#include <exception>
#include <string>

#include <unistd.h>

#include "trovex-core/protocol/byte_stream.h"
#include "trovex-core/protocol/frames.h"
#include "trovex-extract-worker/process_request.h"

namespace trovex::worker {

namespace {

Status run(std::span<const char* const> args, const WorkerStreams& streams, JobReading (*read_job)()) {
  // Refused before standard input is touched.
  if (args.size() != 1) return fail("Arguments are unsupported");

  protocol::FdSource input(streams.input);
  // The parent puts the worker into its job before it writes the first
  // request byte, so the job is examined only after the length prefix.
  std::string prefix(4, '\0');
  TROVEX_TRY(protocol::read_exact(input, prefix.data(), prefix.size()));
  TROVEX_TRY(check_job_policy(read_job()));

  protocol::PrefixedSource source(std::move(prefix), input);
  const protocol::RequestFrame request = TROVEX_TRY(protocol::read_request_frame(source));

  // The client closes our input after the document; until then we wait.
  char extra = 0;
  const std::size_t trailing = TROVEX_TRY(source.read_some(&extra, 1));
  if (trailing != 0) return fail("Trailing input is unsupported");

  const ExtractionResponse response = TROVEX_TRY(process_request(request.header, request.payload));
  protocol::FdSink output(streams.output);
  TROVEX_TRY(protocol::write_response_frame(output, response, request.header));
  // Writes go straight to the descriptor: there is no buffer left to flush.
  return {};
}

void write_failure_line(int fd) {
  std::string_view line = kFailureLine;
  while (!line.empty()) {
    const ssize_t put = ::write(fd, line.data(), line.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(put));
  }
}

}  // namespace

int worker_main(std::span<const char* const> args, const WorkerStreams& streams, JobReading (*read_job)()) {
  bool ok = false;
  try {
    // The error value is dropped unformatted: the worker never says why.
    ok = run(args, streams, read_job).has_value();
  } catch (...) {
    // std::bad_alloc under the address-space limit, or anything else.
    ok = false;
  }
  if (ok) return 0;
  write_failure_line(streams.error);
  return 1;
}

}  // namespace trovex::worker
