// Runs the built worker program as trovex does: in its own process group,
// killed with its parent, under a 512 MiB address-space limit.
#include <csignal>
#include <cstdlib>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "trovex-core/protocol/frames.h"
#include "trovex-core/protocol/json_codec.h"
#include "trovex-extract-worker/tests/fixtures.h"
#include "trovex-extract-worker/worker_main.h"

namespace trovex::worker {
namespace {

using testing::header_for;
using testing::make_docx;
using testing::make_pdf;
using testing::request_stream;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A sanitized worker reserves terabytes of address space at start, which no
// 512 MiB job admits: sanitized runs use the unsanitized worker named by
// TROVEX_EXTRACT_WORKER, or skip the runs under the job.
const char* const kWorkerOverride = std::getenv("TROVEX_EXTRACT_WORKER");
// True in an unsanitized build whatever the environment says. Must stay below the override it
// reads, because globals in one source file are initialised from top to bottom.
const bool kCanRunUnderJob = !kSanitized || kWorkerOverride != nullptr;
const std::string kWorker = kSanitized && kWorkerOverride != nullptr
                                ? std::string(kWorkerOverride)
                                : std::string(TROVEX_BIN_DIR) + "/trovex-extract-worker";

// How one run ended. The status is the exit code, or 128 plus the signal number when a signal
// ended the worker.
struct Outcome {
  int status = -1;
  std::string output;
  std::string error;
  std::string unread_input;  // what was left in the input pipe
};

// The defaults describe a normal run: no arguments, under the job, with the input closed after the
// request.
struct Options {
  std::vector<std::string> arguments;
  bool under_job = true;
  bool close_input = true;
  // Checked while input is still open; the worker must not have answered.
  bool expect_waiting = false;
};

// Stops at the end of the stream or at the first error. On a non-blocking descriptor an empty pipe
// counts as such an error, so draining leftover input cannot hang.
void read_into(int fd, std::string& out) {
  char buf[65536];
  ssize_t got;
  while ((got = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(got));
}

// Writes the request into a pipe, forks, sets the job up in the child and executes the worker
// there, then collects both outputs, the exit status and the input left in the pipe. The job
// belongs to the child, so the limits do not touch the test process.
Outcome run_program(const std::string& input, const Options& options) {
  int in[2], out[2], err[2];
  // Close-on-exec matters for the input's write end above all: if the worker inherited a copy, it
  // would never see the end of its own input. The copies dup2 makes at 0, 1 and 2 lose the flag
  // and stay open.
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  // The whole request fits the pipe, so it is written before the worker runs.
  EXPECT_LT(input.size(), 65536u);
  // No one reads the pipe yet, so a request larger than its capacity would block here for good.
  EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));

  std::vector<std::string> args{kWorker};
  args.insert(args.end(), options.arguments.begin(), options.arguments.end());
  // Holds pointers into the strings of args, which must not be changed or resized until the child
  // has called execv. Building it before the fork leaves the child with little more than system
  // calls to make.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // Set between fork and exec, because the parent-death signal and the resource limits carry
    // over into the executed program, which reads them back in its job check.
    if (options.under_job) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Soft and hard limit are the same 512 MiB, so the worker cannot raise its own limit again.
      const struct rlimit as {536'870'912, 536'870'912};
      const struct rlimit core {0, 0};
      ::setrlimit(RLIMIT_AS, &as);
      ::setrlimit(RLIMIT_CORE, &core);
    }
    ::dup2(in[0], 0), ::dup2(out[1], 1), ::dup2(err[1], 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]), ::close(err[1]);
  // Must come before the input is closed. A worker that answered early would have exited or left
  // bytes in the output pipe after 300 ms, and the two checks below look for these signs.
  if (options.expect_waiting) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // With WNOHANG, 0 means that the child is still running; its process ID would mean that it had
    // already ended.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the worker must wait for the end of its input";
    struct pollfd p {out[0], POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "nothing may be written before the end of input";
  }
  if (options.close_input) ::close(in[1]);

  Outcome outcome;
  // Ends when the worker exits, because the parent has closed its own copies of the write ends.
  // Reading the outputs one after the other works while standard error carries no more than fits
  // its pipe, such as the single failure line.
  read_into(out[0], outcome.output);
  read_into(err[0], outcome.error);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A worker ended by SIGKILL, signal 9, gives 137. A failed execv gives 127.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (!options.close_input) ::close(in[1]);
  ::fcntl(in[0], F_SETFL, O_NONBLOCK);
  // The parent has kept its read end open, so the bytes the worker never took are still in the
  // pipe after its exit.
  read_into(in[0], outcome.unread_input);
  ::close(in[0]), ::close(out[0]), ::close(err[0]);
  return outcome;
}

const std::string kFailure(kFailureLine);

// Needs no skip in a sanitized build, since no address-space limit is set here.
TEST(WorkerProgram, OutsideAJobFailsWithTheLine) {
  const std::string docx = request_stream(ExtractionFormat::kDocx, make_docx({"text"}));
  const Outcome outcome = run_program(docx, {.arguments = {}, .under_job = false});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.output, "");
  EXPECT_EQ(outcome.error, kFailure);
  EXPECT_EQ(outcome.unread_input, docx.substr(4)) << "only the length prefix is read before the job check";
}

TEST(WorkerProgram, ArgumentsAreRefusedWithoutReadingInput) {
  const std::string docx = request_stream(ExtractionFormat::kDocx, make_docx({"text"}));
  for (const std::string arg : {"", "--version"}) {
    // Arguments are refused before the job is examined, so the outcome is the same with or without
    // the job, and a sanitized build can run this test too.
    const Outcome outcome = run_program(docx, {.arguments = {arg}, .under_job = kCanRunUnderJob});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, "");
    EXPECT_EQ(outcome.error, kFailure);
    EXPECT_EQ(outcome.unread_input, docx);
  }
}

TEST(WorkerProgram, AnswersPdfAndDocxUnderTheJob) {
  if (!kCanRunUnderJob) GTEST_SKIP() << "sanitizer build cannot run under the address-space limit";
  struct Case {
    ExtractionFormat format;
    std::string document;
    std::vector<DocumentPassage> passages;
  };
  const Case cases[] = {
      {ExtractionFormat::kDocx, make_docx({"Quarterly report", "", "Second paragraph"}),
       {{"Quarterly report", {"paragraph", 1}}, {"Second paragraph", {"paragraph", 3}}}},
      {ExtractionFormat::kPdf, make_pdf({"Hello from page one"}), {{"Hello from page one", {"page", 1}}}},
  };
  for (const auto& c : cases) {
    // Empty options take the defaults, so the worker runs under the job and its input is closed
    // after the request.
    const Outcome outcome = run_program(request_stream(c.format, c.document), {});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.error, "");
    protocol::StringSource frame(outcome.output);
    auto response = protocol::read_response_frame(frame, header_for(c.format, c.document));
    ASSERT_TRUE(response) << response.error().to_string();
    char extra;
    EXPECT_EQ(frame.read_some(&extra, 1).value(), 0u) << "standard output holds the frame only";
    ASSERT_TRUE(std::holds_alternative<Extracted>(response->outcome));
    EXPECT_EQ(std::get<Extracted>(response->outcome).passages, c.passages);
  }
}

// The end of input is part of the request: a complete document is not answered until the pipe
// closes, and one further byte turns the whole run into a failure.
TEST(WorkerProgram, WaitsForTheEndOfInputAndRefusesTrailingBytes) {
  if (!kCanRunUnderJob) GTEST_SKIP() << "sanitizer build cannot run under the address-space limit";
  const std::string pdf = make_pdf({"x"});
  const std::string request = request_stream(ExtractionFormat::kPdf, pdf);

  const Outcome waited = run_program(request, {.arguments = {}, .under_job = true, .close_input = true, .expect_waiting = true});
  EXPECT_EQ(waited.status, 0);
  // The first four bytes are the frame's length prefix, which the decoder does not take.
  EXPECT_TRUE(protocol::decode_response_frame(waited.output.substr(4), header_for(ExtractionFormat::kPdf, pdf)));

  const Outcome trailing = run_program(request + "\n", {});
  EXPECT_EQ(trailing.status, 1);
  EXPECT_EQ(trailing.output, "");
  EXPECT_EQ(trailing.error, kFailure);
}

// The prefix counts the NUL and the junk, so the framing is right and the header text alone is
// wrong. A parser that stopped at the NUL would accept it.
TEST(WorkerProgram, HeaderWithANulByteAndMoreIsRefused) {
  if (!kCanRunUnderJob) GTEST_SKIP() << "sanitizer build cannot run under the address-space limit";
  const std::string pdf = make_pdf({"x"});
  // A valid header, then a NUL and junk, all inside the header frame.
  const std::string header =
      protocol::serialize_request_header(header_for(ExtractionFormat::kPdf, pdf)) + std::string(1, '\0') + "junk";
  std::string request;
  // Writes the length as four bytes, lowest first: a length of 300, or 0x12C, becomes 2C 01 00 00.
  for (int shift = 0; shift < 32; shift += 8) request += static_cast<char>(header.size() >> shift);
  request += header + pdf;
  const Outcome outcome = run_program(request, {});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.output, "");
  EXPECT_EQ(outcome.error, kFailure);
}

}  // namespace
}  // namespace trovex::worker
