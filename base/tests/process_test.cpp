/*
 * Checks child process handling by spawning the probe program and comparing what it prints, its
 * exit status and what remains in /proc. Most tests follow one path: build options with probe(),
 * spawn, read standard output to its end, then call kill_and_reap. That reading also synchronizes,
 * because the end arrives only when the child has let go of its output. Other tests cover
 * signalling a whole process group, cancelling blocked pipe calls and cutting thread names.
 */
#include "base/platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/tests/process_testing.h"

namespace trovex::platform {
namespace {

using ::testing::HasSubstr;

// Runs during static initialization, before any test. Without it, writing to a pipe with no reader
// would end the test program by SIGPIPE instead of returning EPIPE. It also gives the check for
// sigpipe=default in the child its meaning.
const bool kSigpipeIgnored = (ignore_sigpipe(), true);

// Leaves the other options at their defaults; the job, with its own default limits, is set only on
// request.
SpawnOptions probe(std::vector<std::string> arguments, bool job = false) {
  SpawnOptions options;
  options.executable = TROVEX_PROCESS_PROBE;
  options.arguments = std::move(arguments);
  if (job) options.job = ProcessJob{};
  return options;
}

// Collects output until end of file and treats a read error as the end too, so callers see a
// failure only as missing text. It returns only when no process holds the write end any longer, so
// it must not be used on a child that keeps running.
std::string read_to_end(UniqueFd& fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    auto got = read_some(fd.get(), buffer, sizeof buffer, nullptr);
    if (!got || *got == 0) return out;
    out.append(buffer, *got);
  }
}

using trovex::testing::process_alive;

TEST(ProcessTest, MissingOrUnrunnableExecutableFailsAtOnceWithTheSystemMessage) {
  char dir_template[] = "/tmp/trovex-process-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string plain = dir + "/not-executable";
  // The temporary stream is closed at the end of this statement, and a file made this way has no
  // execute permission.
  std::ofstream(plain) << "data";
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {dir + "/missing", "No such file or directory (os error 2)"},
      {"", "No such file or directory (os error 2)"},
      {dir, "Permission denied (os error 13)"},
      {plain, "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SpawnOptions options;
    options.executable = c.path;
    options.job = ProcessJob{};
    const auto start = std::chrono::steady_clock::now();
    auto child = ChildProcess::spawn(options);
    ASSERT_FALSE(child) << c.path;
    EXPECT_EQ(child.error().message(), c.message) << c.path;
    EXPECT_EQ(child.error().io_code() != 0, true);
    // The failure has to come from spawn itself and promptly, not from a later exit of the child.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
  std::filesystem::remove_all(dir);
}

TEST(ProcessTest, ConfinedChildRunsInItsOwnJob) {
  // A descriptor without close-on-exec and an ignored signal in the parent
  // must not reach the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // An argument with a space and an empty one show that arguments arrive one by one, with no shell
  // splitting or dropping them.
  auto child = ChildProcess::spawn(probe({"describe", "two words", ""}, /*job=*/true));
  ::close(leaked);
  ASSERT_TRUE(child) << child.error().to_string();
  child->stdin_pipe().reset();
  const std::string text = read_to_end(child->stdout_pipe());
  const std::string pid = std::to_string(child->pid());
  // A pid equal to the group id means that the child leads its own process group, which lets the
  // whole group be killed at once.
  EXPECT_THAT(text, HasSubstr("pid=" + pid + "\npgid=" + pid + "\n"));
  // Signal 9 is SIGKILL, sent by the kernel when the parent dies.
  EXPECT_THAT(text, HasSubstr("pdeathsig=9\n"));
  // 536870912 is 512 * 1024 * 1024, the 512 MiB limit, as both soft and hard value.
  EXPECT_THAT(text, HasSubstr("as=536870912/536870912\n"));
  EXPECT_THAT(text, HasSubstr("core=0/0\n"));
  EXPECT_THAT(text, HasSubstr("blocked=0\n"));
  EXPECT_THAT(text, HasSubstr("sigpipe=default\n"));
  // Only the three standard streams are open; the descriptor opened above would appear as a fourth
  // number.
  EXPECT_THAT(text, HasSubstr("fds=0,1,2\n"));
  EXPECT_THAT(text, HasSubstr("arg=[two words]\narg=[]\n"));
  const auto status = child->kill_and_reap();
  ASSERT_TRUE(status);
  // The output has already ended, so the kill must not replace the probe's normal exit status.
  EXPECT_TRUE(status->success()) << status->describe();
}

TEST(ProcessTest, UnconfinedChildKeepsTheParentLimits) {
  struct rlimit as {};
  ::getrlimit(RLIMIT_AS, &as);
  SpawnOptions options = probe({"describe"});
  options.kill_with_parent = false;
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child);
  const std::string text = read_to_end(child->stdout_pipe());
  EXPECT_THAT(text, HasSubstr("pdeathsig=0\n"));
  // Both sides print the limit as unsigned long long, so an unlimited value gives the same digits
  // in each.
  EXPECT_THAT(text, HasSubstr("as=" + std::to_string(static_cast<unsigned long long>(as.rlim_cur)) + "/"));
}

TEST(ProcessTest, StricterInheritedAddressSpaceLimitIsKept) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitized process cannot run under a lowered address-space limit";
#endif
  // A hard limit below the job's cannot be raised again; the child must
  // still start, under the stricter limit.
  constexpr rlim_t kLower = 419'430'400;  // 400 MiB
  // The limit is lowered in a forked process because an unprivileged process cannot raise a hard
  // limit again, and the later tests would inherit it.
  const pid_t tester = ::fork();
  ASSERT_GE(tester, 0);
  if (tester == 0) {
    const struct rlimit lower {kLower, kLower};
    // The fork reports through exit codes and leaves with _exit, so it neither runs the parent's
    // exit handlers nor flushes copied output buffers a second time.
    if (::setrlimit(RLIMIT_AS, &lower) != 0) ::_exit(2);
    auto child = ChildProcess::spawn(probe({"describe"}, /*job=*/true));
    if (!child) ::_exit(3);
    const std::string text = read_to_end(child->stdout_pipe());
    child->kill_and_reap();
    ::_exit(text.find("as=419430400/419430400\n") != std::string::npos ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(tester, &status, 0), tester);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: setrlimit, 3: spawn refused, 4: other limit";
}

TEST(ProcessTest, AllocationPastTheAddressSpaceLimitFailsInTheChild) {
  auto child = ChildProcess::spawn(probe({"allocate"}, /*job=*/true));
  ASSERT_TRUE(child);
  // Waits for the probe to finish; killing it earlier would yield a signal instead of the exit
  // code.
  read_to_end(child->stdout_pipe());
  const auto status = child->kill_and_reap();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  // 42 is the probe's code for a null malloc: it asks for 1 GiB under a 512 MiB limit.
  EXPECT_EQ(status->code, 42);
}

TEST(ProcessTest, ExitPollDoesNotReap) {
  auto child = ChildProcess::spawn(probe({"exit", "3"}));
  ASSERT_TRUE(child);
  std::optional<ExitStatus> seen;
  // Polls for about two seconds at least. An empty optional means that the child is still running,
  // while an error ends the test.
  for (int i = 0; i < 2000 && !seen; ++i) {
    auto polled = child->poll_exit();
    ASSERT_TRUE(polled) << polled.error().to_string();
    seen = *polled;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->exited);
  EXPECT_EQ(seen->code, 3);
  // Still a zombie: the pid stays reserved until the owner reaps it.
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(child->pid())));
  // A second poll must give the same answer, since the first did not consume the status.
  auto again = child->poll_exit();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->code, 3);
  const auto reaped = child->kill_and_reap();
  ASSERT_TRUE(reaped);
  EXPECT_EQ(reaped->code, 3);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(child->pid())));
  // After the reap the pid may belong to another process, so a second call has to fail.
  EXPECT_FALSE(child->kill_and_reap());
}

TEST(ProcessTest, DroppingTheOwnerKillsTheWholeGroup) {
  // Orphans come back to this process, so the grandchild's end is seen here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  pid_t child_pid = 0;
  pid_t grandchild = 0;
  {
    auto child = ChildProcess::spawn(probe({"tree"}, /*job=*/true));
    ASSERT_TRUE(child);
    child_pid = child->pid();
    std::string line;
    char c;
    // Reads single bytes up to the newline, because both probe processes keep the pipe open and
    // reading to the end would not return.
    while (true) {
      auto got = read_some(child->stdout_pipe().get(), &c, 1, nullptr);
      ASSERT_TRUE(got && *got == 1);
      if (c == '\n') break;
      line += c;
    }
    grandchild = std::stoi(line);
    ASSERT_TRUE(process_alive(grandchild));
    ASSERT_EQ(::getpgid(grandchild), child_pid);
  }
  // Leaving the block destroyed the owner, which must have ended the direct child by now.
  EXPECT_FALSE(process_alive(child_pid));
  int status = 0;
  pid_t done = 0;
  // The grandchild is killed with its group but ends in its own time. As subreaper this process
  // becomes its parent and can wait for it; WNOHANG gives 0 while it still runs.
  for (int i = 0; i < 2000 && done == 0; ++i) {
    done = ::waitpid(grandchild, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(done, grandchild);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

TEST(ProcessTest, PipesCarryDataAndEndCleanly) {
  auto child = ChildProcess::spawn(probe({"echo"}, /*job=*/true));
  ASSERT_TRUE(child);
  // More than a pipe buffer, written while the child echoes it back.
  const std::string data(1 << 20, 'x');
  Status written;
  // Writing needs its own thread. The probe stops reading once its output pipe is full, so a
  // single thread writing 1 MiB before reading anything would wait on the probe while the probe
  // waits on it.
  std::thread writer([&] {
    written = write_all(child->stdin_pipe().get(), data, nullptr);
    // Closing the input ends the echo loop; without it read_to_end below would not return.
    child->stdin_pipe().reset();
  });
  const std::string echoed = read_to_end(child->stdout_pipe());
  writer.join();
  // Read only after the join, so the two threads do not race on this value.
  EXPECT_TRUE(written);
  EXPECT_EQ(echoed.size(), data.size());
  EXPECT_EQ(echoed, data);
}

// Device and inode identify an open file, in the same form as the probe's "streams" mode prints
// them.
std::string file_id(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST(ProcessTest, StandardInputAndErrorCanBeNullAndInherited) {
  SpawnOptions options = probe({"streams"});
  options.stdin_source = StdinSource::kNull;
  options.stderr_target = StderrTarget::kInherit;
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error().to_string();
  // No pipe is made for a stream that is null or inherited, so these descriptors must be empty.
  EXPECT_FALSE(child->stdin_pipe());
  EXPECT_FALSE(child->stderr_pipe());
  const UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(read_to_end(child->stdout_pipe()),
            "stdin=" + file_id(null.get()) + "\nstdin_read=0\nstderr=" + file_id(STDERR_FILENO) + "\n");
  ASSERT_TRUE(child->kill_and_reap().has_value());
}

TEST(ProcessTest, WriteToAChildThatIsGoneIsBrokenPipe) {
  auto child = ChildProcess::spawn(probe({"exit", "0"}));
  ASSERT_TRUE(child);
  read_to_end(child->stdout_pipe());  // the child has closed its ends
  child->kill_and_reap();
  auto status = write_all(child->stdin_pipe().get(), std::string(100'000, 'x'), nullptr);
  ASSERT_FALSE(status);
  // This depends on SIGPIPE being ignored for the whole test program.
  EXPECT_EQ(status.error().io_code(), EPIPE);
}

TEST(ProcessTest, CancelWakesBlockedReaderAndWriter) {
  auto cancel = CancelSignal::create();
  ASSERT_TRUE(cancel);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  // Both ends stay open here, so the reader gets neither data nor end of file and only the cancel
  // can release it.
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  // Starts as success, so a later ECANCELED can only come from the call.
  Result<std::size_t> read_result = 0;
  Status write_result;
  std::thread reader([&] {
    char c;
    read_result = read_some(read_end.get(), &c, 1, &*cancel);
  });
  // Nobody reads this second pipe: the writer blocks once it is full.
  int other[2];
  ASSERT_EQ(::pipe2(other, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd other_read(other[0]), other_write(other[1]);
  std::thread writer([&] { write_result = write_all(other_write.get(), std::string(1 << 20, 'x'), &*cancel); });
  // Gives both threads time to block. The expected results do not depend on it, since a signal
  // that has fired stays fired.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(cancel->fired());
  cancel->fire();
  reader.join();
  writer.join();
  EXPECT_TRUE(cancel->fired());
  ASSERT_FALSE(read_result);
  EXPECT_EQ(read_result.error().io_code(), ECANCELED);
  ASSERT_FALSE(write_result);
  EXPECT_EQ(write_result.error().io_code(), ECANCELED);
}

TEST(ProcessTest, ThreadNamesAreCutToFifteenBytes) {
  std::string first, second;
  // Uses a separate thread so that the test runner's own thread keeps its name.
  std::thread([&] {
    set_current_thread_name("document-output");
    first = current_thread_name();
    set_current_thread_name("a-much-longer-thread-name");
    second = current_thread_name();
  }).join();
  // This name has exactly 15 bytes, the longest that Linux holds beside the closing NUL, and must
  // come back whole.
  EXPECT_EQ(first, "document-output");
  EXPECT_EQ(second, "a-much-longer-t");
}

}  // namespace
}  // namespace trovex::platform
