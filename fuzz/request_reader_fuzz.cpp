// The extraction worker program given the input as its standard input: the
// request reader, the payload checks, the extraction and the response writer,
// exactly as the worker runs them under a job.
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <fcntl.h>

#include "trovex-extract-worker/worker_main.h"

namespace {

trovex::worker::JobReading good_job() { return {SIGKILL, trovex::worker::kMaxJobMemoryBytes, true}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int input = ::memfd_create("request", MFD_CLOEXEC);
  if (input < 0 || null < 0) std::abort();
  for (std::size_t done = 0; done < size;) {
    const ssize_t put = ::write(input, data + done, size - done);
    if (put <= 0) std::abort();
    done += static_cast<std::size_t>(put);
  }
  ::lseek(input, 0, SEEK_SET);
  const char* const args[] = {"trovex-extract-worker"};
  trovex::worker::worker_main(args, {input, null, null}, good_job);
  ::close(input);
  return 0;
}
