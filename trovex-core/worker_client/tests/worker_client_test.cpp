/*
 * Runs the extraction client against a fake worker that misbehaves on request, and once against
 * the real one. A test describes the worker's behaviour in environment variables, run() sets them
 * around one blocking call, and the result is compared whole, error kind and message included. The
 * fake copies a prepared file to its output, so a test decides every byte the client reads.
 * Several tests then look in /proc for what a run may leave behind: threads of the client and
 * processes of the worker's group.
 */
#include "trovex-core/worker_client/worker_client.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/platform/fs.h"
#include "base/sha256.h"
#include "base/tests/process_testing.h"
#include "trovex-core/protocol/byte_stream.h"
#include "trovex-core/protocol/frames.h"
#include "trovex-core/protocol/json_codec.h"
#include "trovex-extract-worker/tests/fixtures.h"

namespace trovex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Set up during static initialization, ahead of the tests: writing to a worker that has gone must
// come back as a broken pipe error, where the default signal would end the whole test program.
const bool kSigpipeIgnored = (platform::ignore_sigpipe(), true);

// The variables the fake worker reads. A worker inherits this process's environment, so SetUp and
// TearDown clear the list; a variable missing from it could leak from one test into the next
// worker.
const char* const kFakeVariables[] = {
    "FAKE_WORKER_PID_FILE", "FAKE_WORKER_ESCAPE_PID_FILE", "FAKE_WORKER_READ", "FAKE_WORKER_ALLOCATE",
    "FAKE_WORKER_STDERR_BYTES", "FAKE_WORKER_STDOUT", "FAKE_WORKER_HANG", "FAKE_WORKER_EXIT",
};

using Environment = std::map<std::string, std::string>;

using trovex::testing::process_alive;

// Living processes whose process group is `group`.
std::vector<pid_t> living_group_members(pid_t group) {
  std::vector<pid_t> members;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return members;
  while (dirent* entry = readdir(dir)) {
    const pid_t pid = std::atoi(entry->d_name);
    // Entries such as "self" or "meminfo" turn into 0 and are passed over.
    if (pid <= 0) continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    // The process may have ended since its entry was listed.
    if (!std::getline(stat, line)) continue;
    // The command name stands in parentheses and may itself hold spaces or a ')', so the fields
    // are counted from the last one. In "42 (a) b) S 7 42" the text two places further on reads
    // state S, parent 7, group 42.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    char state;
    pid_t parent, pgrp;
    fields >> state >> parent >> pgrp;
    // A zombie has already ended and waits just to be reaped, so it does not count as living.
    if (pgrp == group && state != 'Z') members.push_back(pid);
  }
  closedir(dir);
  return members;
}

// Names of this process's threads that belong to worker runs.
std::vector<std::string> document_threads() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    // A thread that ends between the listing and this read leaves the name empty, and the prefix
    // check drops it.
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // Linux keeps at most 15 characters of a thread name, which "document-errors" fills exactly.
    if (name.starts_with("document-")) names.push_back(name);
  }
  // The directory gives no fixed order; sorted names can be compared with a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

// A joined thread's task entry can outlive pthread_join for a moment (the
// join returns once the kernel clears the thread id, before the task is
// gone), so this waits up to a second for the run's threads to vanish.
bool document_threads_gone() {
  for (int i = 0; i < 1000; ++i) {
    if (document_threads().empty()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Polls for about five seconds and returns 0 if no pid turns up, which callers must check before
// they use it. The fake worker renames a finished file into place, so half a number is never read.
pid_t wait_for_pid_file(const std::filesystem::path& path) {
  for (int i = 0; i < 5000; ++i) {
    std::ifstream file(path);
    pid_t pid = 0;
    if (file >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(1ms);
  }
  return 0;
}

// Starts each test with a header that agrees with its payload. A test that changes payload_ has to
// renew both input_bytes and input_sha256, or the client refuses the request before it starts a
// worker.
class WorkerClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this array, so it cannot be a pointer to a literal.
    char dir_template[] = "/tmp/trovex-worker-client-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    payload_ = "%PDF-1.7 a small document";
    header_.format = ExtractionFormat::kPdf;
    header_.input_bytes = payload_.size();
    header_.input_sha256 = sha256_hex(payload_);
    for (const char* name : kFakeVariables) ::unsetenv(name);
  }
  void TearDown() override {
    for (const char* name : kFakeVariables) ::unsetenv(name);
    std::filesystem::remove_all(dir_);
  }

  // Repeats the digest from the request, without which the client takes it for the answer to
  // another document.
  ExtractionResponse extracted() const {
    ExtractionResponse response;
    response.input_sha256 = header_.input_sha256;
    response.outcome = Extracted{{DocumentPassage{"Hello", SourceLocation{"page", 1}},
                                  DocumentPassage{"World", SourceLocation{"page", 2}}}};
    return response;
  }

  // A file holding `bytes`, for the fake worker to copy to its output.
  std::string output_file(const std::string& bytes) {
    // The counter keeps the files apart, since a table of cases prepares several outputs before
    // its first run.
    const std::string path = (dir_ / ("output-" + std::to_string(++outputs_))).string();
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the path is handed on.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::string frame(const ExtractionResponse& response) {
    protocol::StringSink sink;
    EXPECT_TRUE(protocol::write_response_frame(sink, response, header_));
    return sink.bytes();
  }

  // The fake worker gets no arguments, so its orders go through this process's environment. The
  // call blocks until the run is over, and the variables can then be removed without changing what
  // that worker saw.
  std::expected<ExtractionResponse, ExtractionWorkerError> run(
      const Environment& environment, std::chrono::nanoseconds deadline = 5s,
      std::filesystem::path executable = TROVEX_FAKE_EXTRACT_WORKER) {
    for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
    ExtractionWorker worker{std::move(executable), deadline};
    auto result = run_extraction_worker(worker, header_, payload_);
    for (const auto& [name, value] : environment) ::unsetenv(name.c_str());
    return result;
  }

  // Errors are compared whole: a failure must carry this exact message, and a timeout an empty
  // one.
  static ExtractionWorkerError failure(std::string message) {
    return ExtractionWorkerError{ExtractionWorkerError::Kind::kFailed, std::move(message)};
  }
  static ExtractionWorkerError timed_out() { return ExtractionWorkerError{ExtractionWorkerError::Kind::kTimedOut, {}}; }

  std::filesystem::path dir_;
  int outputs_ = 0;
  std::string payload_;
  RequestHeader header_;
};

TEST_F(WorkerClientTest, ValidResponsesComeBackAtTheLongestDeadline) {
  ExtractionResponse rejected;
  rejected.input_sha256 = header_.input_sha256;
  rejected.outcome = Rejected{"Encrypted PDF documents are unsupported"};
  // A rejection is a valid answer too and comes back as a value, not as an error. The longest
  // deadline is itself still accepted; the next test refuses one nanosecond more.
  for (const ExtractionResponse& expected : {extracted(), rejected}) {
    auto result = run({{"FAKE_WORKER_READ", "1"}, {"FAKE_WORKER_STDOUT", output_file(frame(expected))}},
                      kMaxExtractionDeadline);
    ASSERT_TRUE(result) << result.error().debug();
    EXPECT_EQ(*result, expected);
  }
  EXPECT_TRUE(document_threads_gone());
}

TEST_F(WorkerClientTest, DeadlineOutsideItsRangeIsRefusedBeforeAnythingStarts) {
  // A missing executable shows whether anything was started.
  for (const std::chrono::nanoseconds deadline :
       std::vector<std::chrono::nanoseconds>{0ns, -1ns, kMaxExtractionDeadline + 1ns, 1h}) {
    // Had the client tried to start it, the message would be "No such file or directory (os error
    // 2)".
    auto result = run({}, deadline, dir_ / "missing");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), failure("Invalid extraction deadline")) << deadline.count();
  }
  // The smallest accepted deadline is over before the worker can answer.
  auto result = run({{"FAKE_WORKER_STDOUT", output_file(frame(extracted()))}}, 1ns);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), timed_out());
}

TEST_F(WorkerClientTest, InconsistentRequestIsRefusedBeforeAnythingStarts) {
  // The header now announces one byte more than the payload holds.
  header_.input_bytes += 1;
  auto result = run({}, 5s, dir_ / "missing");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), failure("Extraction payload mismatch"));
}

TEST_F(WorkerClientTest, MissingExecutableFailsAtOnceWithTheSystemMessage) {
  // An empty path must fail with the same system error as a file that does not exist.
  for (const std::filesystem::path& executable : {dir_ / "missing", std::filesystem::path()}) {
    const auto start = Clock::now();
    auto result = run({}, kMaxExtractionDeadline, executable);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), failure("No such file or directory (os error 2)"));
    EXPECT_EQ(result.error().display(),
              "Document extraction failed: No such file or directory (os error 2)");
    // The run had the longest deadline, so an answer within a second shows that a failed start is
    // not waited out.
    EXPECT_LT(Clock::now() - start, 1s);
  }
}

TEST_F(WorkerClientTest, MisbehavingWorkersFailWithTheirMessage) {
  const std::string good = frame(extracted());
  std::string wrong_digest = good;
  // A SHA-256 in hex has 64 characters, so the replacement keeps the length and the frame's prefix
  // stays right; the digest alone is wrong.
  wrong_digest.replace(wrong_digest.find(header_.input_sha256), 64, std::string(64, 'a'));
  // The whole frame is the response and a NUL byte with something after it.
  const std::string text = protocol::serialize_extraction_response(extracted());
  // The NUL is built by count, because a literal would end at it.
  std::string nul_inside = text + std::string(1, '\0') + "junk";
  const auto length = static_cast<std::uint32_t>(nul_inside.size());
  // Inserting at the front puts the byte inserted last first, so the prefix is little-endian: a
  // length of 0x0123 becomes 23 01 00 00. The length was taken before the loop and does not count
  // the prefix.
  for (int shift = 24; shift >= 0; shift -= 8) nul_inside.insert(nul_inside.begin(), static_cast<char>(length >> shift));
  // Every case lets the worker read its whole input first, so that a broken pipe cannot hide the
  // expected message. The stderr budget is 16384 bytes, and -1 makes the fake write without end.
  // The 1 GiB allocation fails under the 512 MiB limit, and the fake then exits with status 1
  // before it writes a frame; the missing frame is reported, not the exit status.
  struct Case {
    const char* name;
    Environment environment;
    std::expected<ExtractionResponse, ExtractionWorkerError> expected;
  } cases[] = {
      {"stderr at its cap",
       {{"FAKE_WORKER_READ", "1"}, {"FAKE_WORKER_STDERR_BYTES", "16384"}, {"FAKE_WORKER_STDOUT", output_file(good)}},
       extracted()},
      {"stderr one past its cap",
       {{"FAKE_WORKER_READ", "1"}, {"FAKE_WORKER_STDERR_BYTES", "16385"}, {"FAKE_WORKER_STDOUT", output_file(good)}},
       std::unexpected(failure("Worker stderr exceeds budget"))},
      {"stderr flood from a worker that never ends",
       {{"FAKE_WORKER_READ", "1"}, {"FAKE_WORKER_STDERR_BYTES", "-1"}},
       std::unexpected(failure("Worker stderr exceeds budget"))},
      {"exit without a frame",
       {{"FAKE_WORKER_READ", "1"}},
       std::unexpected(failure("Missing extraction frame length"))},
      {"half a length prefix",
       {{"FAKE_WORKER_READ", "1"}, {"FAKE_WORKER_STDOUT", output_file(good.substr(0, 2))}},
       std::unexpected(failure("Missing extraction frame length"))},
      {"frame cut short",
       {{"FAKE_WORKER_READ", "1"}, {"FAKE_WORKER_STDOUT", output_file(good.substr(0, good.size() - 1))}},
       std::unexpected(failure("Truncated extraction frame"))},
      {"zero length prefix",
       {{"FAKE_WORKER_READ", "1"}, {"FAKE_WORKER_STDOUT", output_file(std::string(4, '\0'))}},
       std::unexpected(failure("Extraction frame exceeds budget"))},
      {"answer for another document",
       {{"FAKE_WORKER_READ", "1"}, {"FAKE_WORKER_STDOUT", output_file(wrong_digest)}},
       std::unexpected(failure("Extraction input digest mismatch"))},
      {"NUL byte and more after the response, inside the frame",
       {{"FAKE_WORKER_READ", "1"}, {"FAKE_WORKER_STDOUT", output_file(nul_inside)}},
       std::unexpected(failure(fmt::format("invalid character U+0000 (NUL) at byte {}", text.size())))},
      {"byte after the frame",
       {{"FAKE_WORKER_READ", "1"}, {"FAKE_WORKER_STDOUT", output_file(good + "\n")}},
       std::unexpected(failure("Trailing extraction output"))},
      {"valid frame, then exit status 3",
       {{"FAKE_WORKER_READ", "1"}, {"FAKE_WORKER_STDOUT", output_file(good)}, {"FAKE_WORKER_EXIT", "3"}},
       std::unexpected(failure("Extraction worker exited unsuccessfully"))},
      {"allocation past the address-space limit",
       {{"FAKE_WORKER_READ", "1"}, {"FAKE_WORKER_ALLOCATE", "1073741824"}, {"FAKE_WORKER_STDOUT", output_file(good)}},
       std::unexpected(failure("Missing extraction frame length"))},
  };
  for (const Case& c : cases) {
    auto result = run(c.environment);
    if (c.expected) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().debug();
      EXPECT_EQ(*result, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.expected.error()) << c.name << ": " << result.error().debug();
    }
  }
  // Failed runs must have joined their threads as well.
  EXPECT_TRUE(document_threads_gone());
}

TEST_F(WorkerClientTest, WorkerThatNeverReadsItsInputFailsWithoutASignal) {
  payload_.assign(4 << 20, 'x');  // more than any pipe holds
  header_.input_bytes = payload_.size();
  header_.input_sha256 = sha256_hex(payload_);
  // With no variable set the fake exits at once with status 0 and leaves its input unread.
  auto result = run({});
  ASSERT_FALSE(result);
  const std::string message = result.error().message;
  // Two ends of the run race: the writer may meet the closed pipe first, or the reader the empty
  // output. Either message is right.
  EXPECT_TRUE(message == "Broken pipe (os error 32)" || message == "Missing extraction frame length") << message;
}

TEST_F(WorkerClientTest, HangingWorkerIsKilledAtTheDeadlineWithItsGroup) {
  const auto pid_file = dir_ / "worker.pid";
  // The worker never reads, so the input thread stays blocked on a full pipe.
  payload_.assign(1 << 20, 'x');
  header_.input_bytes = payload_.size();
  header_.input_sha256 = sha256_hex(payload_);
  std::expected<ExtractionResponse, ExtractionWorkerError> result;
  Clock::duration took{};
  // The run blocks, so it gets a thread of its own while this one looks at the client's threads.
  std::thread runner([&] {
    const auto start = Clock::now();
    result = run({{"FAKE_WORKER_PID_FILE", pid_file.string()}, {"FAKE_WORKER_HANG", "1"}}, 300ms);
    took = Clock::now() - start;
  });
  const pid_t worker = wait_for_pid_file(pid_file);
  // The pid file proves just that the worker runs. The extra 50 ms let the client's threads start
  // and take their names, well before the 300 ms deadline.
  std::this_thread::sleep_for(50ms);
  const std::vector<std::string> during = document_threads();
  // Joined before the first ASSERT: a failing one returns, and destroying a thread that is still
  // joinable ends the program. result and took are also not to be read earlier.
  runner.join();

  ASSERT_GT(worker, 0);
  EXPECT_EQ(during, (std::vector<std::string>{"document-errors", "document-input", "document-output"}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), timed_out());
  EXPECT_EQ(result.error().display(), "Document extraction timed out");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  EXPECT_FALSE(process_alive(worker));
  // The worker's pid serves as the group number, which holds because the worker is expected to
  // lead a group of its own.
  EXPECT_TRUE(living_group_members(worker).empty());
  EXPECT_TRUE(document_threads_gone());
}

TEST_F(WorkerClientTest, AnswerWithoutClosingTheOutputTimesOut) {
  // The frame is complete and correct, but the client must see the end of the output to rule out
  // trailing bytes. The hanging worker keeps it open, so the run lasts until the deadline.
  auto result = run({{"FAKE_WORKER_READ", "1"}, {"FAKE_WORKER_STDOUT", output_file(frame(extracted()))},
                     {"FAKE_WORKER_HANG", "1"}},
                    200ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), timed_out());
}

TEST_F(WorkerClientTest, EscapedGrandchildHoldingThePipesCannotHangTheRun) {
  const auto escaped_file = dir_ / "escaped.pid";
  const auto start = Clock::now();
  auto result = run({{"FAKE_WORKER_ESCAPE_PID_FILE", escaped_file.string()}, {"FAKE_WORKER_READ", "1"},
                     {"FAKE_WORKER_STDOUT", output_file(frame(extracted()))}},
                    300ms);
  const auto took = Clock::now() - start;
  const pid_t escaped = wait_for_pid_file(escaped_file);
  // Must hold before the kill: a pid of 0 would send the signal to this test's own process group.
  // The kill in turn comes before the checks on the result, as the grandchild outlives the run and
  // a failing ASSERT would leave it behind.
  ASSERT_GT(escaped, 0);
  ::kill(escaped, SIGKILL);
  ASSERT_FALSE(result);
  // The trailing read never sees the end of the output: a grandchild in a
  // session of its own still holds it.
  EXPECT_EQ(result.error(), timed_out());
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(document_threads_gone());
}

TEST_F(WorkerClientTest, NoWorkerSurvivesItsParentBeingKilled) {
  // Orphans come back to this process, so the worker's end is seen here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  const auto pid_file = dir_ / "worker.pid";
  ::setenv("FAKE_WORKER_PID_FILE", pid_file.c_str(), 1);
  ::setenv("FAKE_WORKER_HANG", "1", 1);
  // Both variables are set before the fork, so the child passes them on to the worker it starts.
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  // The child ends in _exit, so it neither returns into the test framework nor runs this program's
  // exit handlers. The long deadline keeps it inside the run until the kill arrives.
  if (parent == 0) {
    ExtractionWorker worker{TROVEX_FAKE_EXTRACT_WORKER, kMaxExtractionDeadline};
    (void)run_extraction_worker(worker, header_, payload_);
    ::_exit(0);
  }
  const pid_t worker = wait_for_pid_file(pid_file);
  ASSERT_GT(worker, 0);
  // SIGKILL cannot be caught, so the worker's end cannot come from cleanup code in its parent.
  ASSERT_EQ(::kill(parent, SIGKILL), 0);
  int status = 0;
  // Once the parent is reaped, its worker has passed to this process and waitpid below can see it.
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);

  pid_t done = 0;
  for (int i = 0; i < 5000 && done == 0; ++i) {
    // Gives 0 while the worker lives and its pid once it has ended. An error gives -1, which also
    // leaves the loop and fails the check after it.
    done = ::waitpid(worker, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(1ms);
  }
  // After about five seconds the worker counts as a survivor; it is killed so that the failing
  // test leaves no process.
  if (done == 0) ::kill(worker, SIGKILL);
  ASSERT_EQ(done, worker);
  // The fake would wait forever, so just a kill from outside can have ended it.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(living_group_members(worker).empty());
  ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

TEST_F(WorkerClientTest, RealWorkerExtractsAPdfUnderItsJob) {
  // A sanitized worker cannot start under its 512 MiB job: sanitized builds
  // take an unsanitized worker from TROVEX_EXTRACT_WORKER.
  const char* chosen = std::getenv("TROVEX_EXTRACT_WORKER");
#if defined(__SANITIZE_ADDRESS__)
  if (chosen == nullptr) GTEST_SKIP() << "a sanitized worker cannot start under its job";
#endif
  // A worker named in the environment wins over the one in the build directory.
  const std::filesystem::path executable =
      chosen != nullptr ? std::filesystem::path(chosen) : std::filesystem::path(TROVEX_BIN_DIR) / "trovex-extract-worker";
  if (!std::filesystem::exists(executable)) GTEST_SKIP() << "the worker program is not built";
  payload_ = worker::testing::make_pdf({"Hello from the worker"});
  header_.input_bytes = payload_.size();
  header_.input_sha256 = sha256_hex(payload_);
  auto result = run({}, kMaxExtractionDeadline, executable);
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(result->input_sha256, header_.input_sha256);
  const auto* extracted = std::get_if<Extracted>(&result->outcome);
  // The message is evaluated on failure alone, when the outcome holds no passages and the reason
  // for the rejection is wanted.
  ASSERT_NE(extracted, nullptr) << std::get<Rejected>(result->outcome).reason;
  ASSERT_EQ(extracted->passages.size(), 1u);
  // Page numbers start at 1.
  EXPECT_EQ(extracted->passages[0].source, (SourceLocation{"page", 1}));
  // Looks for the sentence inside the passage, so extra white space around it does no harm.
  EXPECT_NE(extracted->passages[0].text.find("Hello from the worker"), std::string::npos)
      << extracted->passages[0].text;
}

}  // namespace
}  // namespace trovex
