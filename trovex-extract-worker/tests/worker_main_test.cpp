/*
 * Runs worker_main inside the test process, with in-memory files in place of the three standard
 * streams and a plain function in place of the job reader. run_worker makes one run and collects
 * the status, both outputs and the input the worker left unread, which shows how far it had read
 * when it stopped. A counter shared by the job readers shows whether the job was examined at all.
 * Two further tests call rejection_reason and process_request directly.
 */
#include "trovex-extract-worker/worker_main.h"

#include <csignal>
#include <new>
#include <optional>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/platform/fs.h"
#include "trovex-core/protocol/frames.h"
#include "trovex-extract-worker/process_request.h"
#include "trovex-extract-worker/tests/fixtures.h"

namespace trovex::worker {
namespace {

using platform::UniqueFd;
using testing::header_for;
using testing::make_docx;
using testing::make_pdf;
using testing::request_stream;

// A global because worker_main takes a plain function pointer, which cannot carry captured state.
// It keeps counting across tests, so a test that checks it must first set it to zero.
int g_job_reads = 0;
// The comma operator counts the call before the reading is built. 536,870,912 bytes is 512 MiB,
// the largest limit the job check accepts.
JobReading good_job() { return ++g_job_reads, JobReading{SIGKILL, 536'870'912, true}; }
JobReading no_job() { return ++g_job_reads, JobReading{}; }
// Plays the part of memory running out during the job check. The exception has to be caught inside
// worker_main and turned into the failure line.
JobReading throwing_job() { throw std::bad_alloc(); }

// Rewinds after writing, so the worker starts at the first byte. Unlike an open pipe, the file
// reports its end right after the last byte, so the worker's wait for the end of input returns at
// once.
UniqueFd memory_file(const std::string& bytes = "") {
  UniqueFd fd(::memfd_create("worker-test", MFD_CLOEXEC));
  EXPECT_TRUE(fd);
  EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

// Starts at the current offset, without rewinding, so on the input descriptor it returns just what
// the worker did not consume.
std::string rest_of(int fd) {
  std::string out;
  char buf[65536];
  ssize_t got;
  while ((got = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(got));
  return out;
}

// The worker's writes leave the offset at the end of the file; without the rewind this would
// return nothing.
std::string contents(int fd) {
  ::lseek(fd, 0, SEEK_SET);
  return rest_of(fd);
}

struct WorkerRun {
  int status;
  std::string output;
  std::string error;
  std::string unread_input;
};

WorkerRun run_worker(const std::string& input, std::vector<const char*> args = {"trovex-extract-worker"},
               JobReading (*job)() = good_job) {
  UniqueFd in = memory_file(input), out = memory_file(), err = memory_file();
  // The call must finish before the result is put together: the outputs are then read from their
  // start, the input from where the worker stopped.
  const int status = worker_main(args, WorkerStreams{in.get(), out.get(), err.get()}, job);
  return WorkerRun{status, contents(out.get()), contents(err.get()), rest_of(in.get())};
}

const std::string kFailure(kFailureLine);

TEST(WorkerMain, AnswersOneFrameForEachFormat) {
  using Passages = std::vector<DocumentPassage>;
  struct Case {
    ExtractionFormat format;
    std::string document;
    std::optional<Passages> passages;  // none: a rejection
  };
  // An empty paragraph or page gives no passage but still takes a number: the second text is
  // paragraph 3, and the third page stays page 3.
  const Case cases[] = {
      {ExtractionFormat::kDocx, make_docx({"Quarterly report", "", "Second paragraph"}),
       Passages{{"Quarterly report", {"paragraph", 1}}, {"Second paragraph", {"paragraph", 3}}}},
      {ExtractionFormat::kPdf, make_pdf({"Hello from page one", "", "Page three"}),
       Passages{{"Hello from page one", {"page", 1}}, {"Page three", {"page", 3}}}},
      // A document that cannot be extracted is answered with its reason.
      {ExtractionFormat::kPdf, "not a PDF at all", std::nullopt},
      {ExtractionFormat::kDocx, "", std::nullopt},
  };
  for (const auto& c : cases) {
    const WorkerRun run = run_worker(request_stream(c.format, c.document));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.error, "");
    protocol::StringSource frame(run.output);
    auto response = protocol::read_response_frame(frame, header_for(c.format, c.document));
    ASSERT_TRUE(response) << response.error().to_string();
    char extra;
    // Reading zero bytes means the end of the output, so a stray byte after the frame would show
    // here.
    EXPECT_EQ(frame.read_some(&extra, 1).value(), 0u) << "nothing after the frame";
    if (c.passages) {
      ASSERT_TRUE(std::holds_alternative<Extracted>(response->outcome));
      EXPECT_EQ(std::get<Extracted>(response->outcome).passages, *c.passages);
    } else {
      ASSERT_TRUE(std::holds_alternative<Rejected>(response->outcome));
    }
  }
}

// Covers failures before, during and after the job check. In each case standard output must stay
// empty, so a caller never sees part of a frame.
TEST(WorkerMain, FailuresLeaveOnlyTheLine) {
  const std::string docx = make_docx({"text"});
  const std::string good = request_stream(ExtractionFormat::kDocx, docx);
  std::string bad_digest = request_stream(ExtractionFormat::kDocx, docx);
  // Flips the lowest bit of the last document byte. The length stays right, so the digest is what
  // no longer agrees.
  bad_digest.back() ^= 1;
  std::string long_header = good;
  // The length prefix is little-endian: 0x01 + 0x04 * 256 = 1,025. The two upper bytes stay as
  // they were.
  long_header[0] = 0x01, long_header[1] = 0x04;  // 1,025

  struct Case {
    const char* name;
    std::string input;
    JobReading (*job)();
  };
  const Case cases[] = {
      {"no job", good, no_job},
      {"job read throws", good, throwing_job},
      {"one byte after the request", good + "x", good_job},
      {"document digest differs", bad_digest, good_job},
      {"header length 1,025", long_header, good_job},
      {"input ends inside the document", good.substr(0, good.size() - 1), good_job},
  };
  for (const auto& c : cases) {
    const WorkerRun run = run_worker(c.input, {"trovex-extract-worker"}, c.job);
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.output, "") << c.name;
    EXPECT_EQ(run.error, kFailure) << c.name;
  }
}

TEST(WorkerMain, ReadsInTheOrderTheJobNeeds) {
  const std::string good = request_stream(ExtractionFormat::kPdf, make_pdf({"x"}));
  // An argument, even an empty one, is refused before input is read or the
  // job examined.
  g_job_reads = 0;
  // The argument list includes the program name, so exactly one entry is accepted; the list with
  // no entries is refused as well.
  for (const auto& args : {std::vector<const char*>{"w", ""}, std::vector<const char*>{"w", "--help"},
                           std::vector<const char*>{}}) {
    const WorkerRun run = run_worker(good, args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.error, kFailure);
    EXPECT_EQ(run.unread_input, good);
  }
  // Empty input fails before the job is examined.
  EXPECT_EQ(run_worker("").status, 1);
  // Still zero after the three refused argument lists and the empty input.
  EXPECT_EQ(g_job_reads, 0);
  // Outside a job only the length prefix has been read.
  const WorkerRun outside = run_worker(good, {"w"}, no_job);
  EXPECT_EQ(outside.status, 1);
  EXPECT_EQ(g_job_reads, 1);
  // The prefix is four bytes long, so the input from byte 4 onward must still be there.
  EXPECT_EQ(outside.unread_input, good.substr(4));
}

TEST(RejectionReason, CutsAtBytesOnACharacterBoundary) {
  // 2,047 ASCII bytes then "é": the 2,048-byte mark falls inside it.
  const Error inside = Error(std::string(2'047, 'a') + "\xC3\xA9" + std::string(951, 'b'));
  // Keeping both bytes of "é" would give 2,049 bytes, so the whole character is dropped and 2,047
  // remain.
  EXPECT_EQ(rejection_reason(inside), std::string(2'047, 'a'));
  // Here 2,046 + 2 = 2,048 bytes fit exactly: the character stays and the tail goes.
  const Error exact = Error(std::string(2'046, 'a') + "\xC3\xA9" + "tail");
  EXPECT_EQ(rejection_reason(exact), std::string(2'046, 'a') + "\xC3\xA9");
  Error chained("Invalid PDF");
  chained.context("Corrupt document");
  EXPECT_EQ(rejection_reason(chained), "Corrupt document: Invalid PDF");
  // A byte that is not valid UTF-8 is replaced by U+FFFD, which takes three bytes.
  EXPECT_EQ(rejection_reason(Error("bad \xFF byte")), "bad \xEF\xBF\xBD byte");
}

// Separates two outcomes: a document that cannot be extracted is a successful response holding a
// rejection, while a payload that does not match its header is an error, which worker_main answers
// with the failure line.
TEST(ProcessRequest, RefusedDocumentIsARejection) {
  const std::string document = "garbage";
  const RequestHeader header = header_for(ExtractionFormat::kPdf, document);
  auto response = process_request(header, document);
  ASSERT_TRUE(response) << response.error().to_string();
  ASSERT_TRUE(std::holds_alternative<Rejected>(response->outcome));
  EXPECT_FALSE(std::get<Rejected>(response->outcome).reason.empty());
  EXPECT_EQ(process_request(header, "other").error().message(), "Extraction payload mismatch");
}

}  // namespace
}  // namespace trovex::worker
