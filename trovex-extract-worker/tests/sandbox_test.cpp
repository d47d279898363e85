// The worker's system-call filter, seen from outside: a program that
// installs it can no longer start processes, open sockets or write files,
// and the worker program runs under it while it waits for its request.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/platform/process.h"
#include "trovex-extract-worker/job_policy.h"

namespace trovex::worker {
namespace {

// Gathers the stream until it ends. A read error also ends the loop and returns what arrived so
// far, so the caller sees it as shortened text in its comparison.
std::string read_all(platform::UniqueFd& fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    auto got = platform::read_some(fd.get(), buffer, sizeof buffer, nullptr);
    if (!got || *got == 0) return out;
    out.append(buffer, *got);
  }
}

// Compares the probe's whole output as one string, so the expected lines must keep the order of
// the probe's report calls. The probe is spawned with a job, and its filter stays in the child,
// leaving this test process unfiltered for the tests that follow.
TEST(Sandbox, ReplacedWorkerCannotStartProcessesOpenSocketsOrWriteFiles) {
  char scratch[] = "/tmp/trovex-sandbox-XXXXXX";
  ASSERT_NE(::mkdtemp(scratch), nullptr);
  // Made before the probe runs, so that its truncate, unlink and rename attempts aim at a file
  // that exists. The four bytes are measured again at the end.
  std::ofstream(std::string(scratch) + "/kept") << "kept";
  platform::SpawnOptions options;
  options.executable = TROVEX_SANDBOX_PROBE;
  options.arguments = {scratch};
  options.job = platform::ProcessJob{};
  auto child = platform::ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error().to_string();
  child->stdin_pipe().reset();
  // clone3 is expected to fail with ENOSYS where clone fails with EPERM: glibc takes ENOSYS as a
  // sign to fall back to clone when it creates a thread, and the last entry needs threads to work.
  EXPECT_EQ(read_all(child->stdout_pipe()),
            "active_before=0\ninstalled=0\nactive_after=1\n"
            "fork=EPERM\nvfork=EPERM\nclone=EPERM\nclone3=ENOSYS\nspawn=EPERM\nexec=EPERM\nexecveat=EPERM\n"
            "socket=EPERM\nsocketpair=EPERM\ncreate_open=EPERM\nwrite_open=EPERM\nrdwr_open=EPERM\n"
            "plain_open=EPERM\ncreat=EPERM\ntruncate_open=EPERM\ntruncate=EPERM\nunlink=EPERM\nrename=EPERM\n"
            "link=EPERM\nmkdir=EPERM\nread_open=ok\nio_uring=EPERM\nthread=ok\n");
  const auto status = child->kill_and_reap();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << status->describe();
  // Looks at the disk itself, so the result does not rest on the error codes the probe printed.
  EXPECT_FALSE(std::filesystem::exists(std::string(scratch) + "/written"));
  EXPECT_EQ(std::filesystem::file_size(std::string(scratch) + "/kept"), 4u);
  std::filesystem::remove_all(scratch);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(Sandbox, WorkerProgramIsFilteredBeforeItReadsItsRequest) {
  const char* override_path = std::getenv("TROVEX_EXTRACT_WORKER");
  if (kSanitized && override_path == nullptr) GTEST_SKIP() << "sanitized worker cannot run under the job";
  platform::SpawnOptions options;
  // An unsanitized build ignores the override, even when it is set, and runs the worker from its
  // own build directory.
  options.executable = kSanitized ? std::string(override_path) : std::string(TROVEX_BIN_DIR) + "/trovex-extract-worker";
  options.job = platform::ProcessJob{};
  auto child = platform::ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error().to_string();
  // The worker now waits for the length prefix; its filter must be in place
  // already. Generous: the machine may be busy.
  const std::string status_path = "/proc/" + std::to_string(child->pid()) + "/status";
  std::string seccomp;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls because the child may not have reached its filter yet. The value 2 is the kernel's
  // filter mode. If the status file cannot be opened, no line is read and the loop tries again
  // until the deadline.
  while (seccomp != "2" && std::chrono::steady_clock::now() < deadline) {
    std::ifstream status(status_path);
    // The label with its colon is eight characters long, so the search for the value starts at
    // index 8: "Seccomp:" followed by a tab and 2 yields "2". The colon also keeps
    // "Seccomp_filters:" from matching.
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("Seccomp:")) seccomp = line.substr(line.find_first_not_of(" \t", 8));
    if (seccomp != "2") std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(seccomp, "2");
  child->kill_and_reap();
}

// The two readings differ in the last field alone, which shows that the filter by itself decides
// between refusal and acceptance when signal and limit are right.
TEST(Sandbox, JobCheckNeedsTheFilter) {
  EXPECT_FALSE(read_own_job().confined) << "the test process itself runs unfiltered";
  EXPECT_EQ(check_job_policy(JobReading{SIGKILL, 536'870'912, false}).error().message(),
            "Extraction worker job resource policy is missing");
  EXPECT_TRUE(check_job_policy(JobReading{SIGKILL, 536'870'912, true}));
}

}  // namespace
}  // namespace trovex::worker
