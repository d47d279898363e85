/*
 * Tests how start_embedding_runtime checks its input, starts a worker, and falls back to the CPU
 * when the first start fails in transport. The fake logs each start's command line, so the number
 * of entries and their device argument show whether a retry took place. Errors are compared as
 * whole chains, from the role's top message down to the last cause. The later tests cover process
 * lifetime: workers must survive the thread that started them and end with their session.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "trovex-semantic/gemma.h"
#include "trovex-semantic/tests/fake_worker_fixture.h"

namespace trovex {
namespace {

using testing::chain_of;
using testing::FakeWorkerDir;

// The top message depends on the role asked for: indexing by default, or the foreground query
// role.
const std::string kIndexing = "Cannot initialize indexing runtime";
const std::string kQuery = "Cannot initialize foreground query role; repair or rebuild the native runtime";

// Passes the fake's options on at the time of the call, so scenarios and timeouts must be set
// before it. Without a worker argument the fake worker is started.
Result<std::unique_ptr<GemmaWorkerSession>> start(FakeWorkerDir& fake, unsigned threads = 2, bool query = false,
                                                  bool force_cpu = false,
                                                  std::optional<std::filesystem::path> worker = std::nullopt) {
  return start_embedding_runtime(fake.dir(), worker.value_or(fake.worker()), threads, query, force_cpu,
                                 fake.options());
}

TEST(EmbeddingRuntimeStart, InputChecksInTheirOrder) {
  FakeWorkerDir fake;
  // The thread count comes before any file is touched.
  for (const unsigned threads : {0u, 9u}) {
    auto started = start_embedding_runtime("/nonexistent/models", "/nonexistent/worker", threads, false, false,
                                           fake.options());
    ASSERT_FALSE(started);
    EXPECT_EQ(chain_of(started.error()), (std::vector<std::string>{"CPU threads must be between 1 and 8"}));
  }
  // The model check comes before the worker is resolved.
  auto missing = start_embedding_runtime(fake.dir() / "empty", "/nonexistent/worker", 8, false, false,
                                         fake.options());
  // Eight threads is the upper limit and passes, so the absent model is the first thing to be
  // reported.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Missing Google EmbeddingGemma 2 model " +
                                           (fake.dir() / "empty" / "embeddinggemma-2-Q8_0.gguf").string() +
                                           "; run explicit model setup first");
  EXPECT_EQ(missing.error().io_code(), ENOENT);

  auto unresolved = start(fake, 1, false, false, fake.dir() / "no-such-worker");
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().message(), "Cannot resolve local Gemma worker executable");
  EXPECT_EQ(unresolved.error().io_code(), ENOENT);

  // A directory resolves, unlike the path before it, and is then refused for not being a file. The
  // chain has one entry because these input errors are not wrapped in a role message.
  auto directory = start(fake, 1, false, false, fake.dir());
  ASSERT_FALSE(directory);
  EXPECT_EQ(chain_of(directory.error()), (std::vector<std::string>{"Gemma worker must be a local executable file"}));
  EXPECT_TRUE(fake.starts().empty());
}

// A regular file that cannot be executed passes the checks; the start itself
// fails, in transport, and so is tried once more on the CPU.
TEST(EmbeddingRuntimeStart, WorkerThatCannotBeExecuted) {
  FakeWorkerDir fake;
  const std::filesystem::path plain = fake.write("worker", "not a program\n");
  auto session = start(fake, 2, false, false, plain);
  ASSERT_FALSE(session);
  const std::string cannot = "Cannot start local Gemma worker: " + Error::io(EACCES).message();
  // Both attempts fail in the same way, so the text appears twice: inside the second entry for the
  // first start, and as the last entry for the CPU retry.
  EXPECT_EQ(chain_of(session.error()),
            (std::vector<std::string>{kIndexing, "CPU initialization failed after automatic worker startup failure: " + cannot,
                                      cannot}));
}

TEST(EmbeddingRuntimeStart, TransportFailureIsRetriedOnceOnTheCpu) {
  FakeWorkerDir fake;
  // The rule names start 1, so the second start gets a normal worker.
  fake.scenario("start 1 exit");
  auto session = start(fake);
  ASSERT_TRUE(session) << session.error().to_string();
  ASSERT_EQ(fake.starts().size(), 2u);
  EXPECT_TRUE(fake.starts()[0].ends_with("--device auto"));
  EXPECT_TRUE(fake.starts()[1].ends_with("--device cpu"));
  EXPECT_TRUE((*session)->force_cpu());
  EXPECT_EQ((*session)->describe_runtime()->device, "cpu");
}

TEST(EmbeddingRuntimeStart, FailedRetryKeepsTheFirstTopMessage) {
  FakeWorkerDir fake;
  fake.scenario("start 1 hang\nstart 2 exit");
  // A short limit keeps the test quick, and its value shows up in the expected text as "within 2
  // seconds".
  fake.options().handshake_timeout = std::chrono::seconds(2);
  auto session = start(fake, 2, /*query=*/true);
  ASSERT_FALSE(session);
  // The chain reads from the role message, through the first start's time-out, to the reason the
  // CPU retry failed as well.
  EXPECT_EQ(chain_of(session.error()),
            (std::vector<std::string>{
                kQuery,
                "CPU initialization failed after automatic worker startup failure: Gemma worker did not initialize: "
                "no first line within 2 seconds",
                "Gemma worker did not initialize: reader reported \"Gemma worker closed its output\""}));
  fake.expect_nothing_running();
}

TEST(EmbeddingRuntimeStart, NoRetryForAContractBreachOrWithTheCpuForced) {
  {
    FakeWorkerDir fake;
    // The rule covers every start, so a retry would fail too. The count of one start is what
    // proves that none was made.
    fake.scenario(R"(start * merge {"dimensions":1024})");
    auto session = start(fake);
    ASSERT_FALSE(session);
    EXPECT_EQ(chain_of(session.error()),
              (std::vector<std::string>{kIndexing,
                                        "Gemma worker handshake violates configured model/device contract or "
                                        "requested role; repair or rebuild the native runtime"}));
    EXPECT_EQ(fake.starts().size(), 1u);
  }
  {
    FakeWorkerDir fake;
    fake.scenario("start * not-json");
    EXPECT_FALSE(start(fake));
    EXPECT_EQ(fake.starts().size(), 1u);
  }
  {
    FakeWorkerDir fake;
    // An early exit is a transport failure and would normally be retried. With the CPU already
    // forced there is nothing to fall back to, so the chain holds just the role message and the
    // cause.
    fake.scenario("start * exit");
    auto session = start(fake, 2, false, /*force_cpu=*/true);
    ASSERT_FALSE(session);
    EXPECT_EQ(chain_of(session.error()).size(), 2u);
    EXPECT_EQ(fake.starts().size(), 1u);
    EXPECT_TRUE(fake.starts()[0].ends_with("--device cpu"));
  }
}

TEST(EmbeddingRuntimeStart, ForceCpuSwitchIsExactlyOne) {
  EXPECT_TRUE(force_cpu_requested("1"));
  // The null pointer stands for an unset variable. Near misses such as "01" or "1 " count as off,
  // since the value is compared exactly and not read as a number.
  for (const char* value : {static_cast<const char*>(nullptr), "", "true", " 1", "1 ", "0", "01", "\xff"})
    EXPECT_FALSE(force_cpu_requested(value)) << (value ? value : "(unset)");
}

// The public entry reads TROVEX_FORCE_CPU and uses the built-in pins (the
// fixture pins in this test program).
TEST(EmbeddingRuntimeStart, PublicStartReadsTheSwitch) {
  FakeWorkerDir fake;
  // The public entry takes no pins from the caller, so the fake's model files are overwritten with
  // ones that match the built-in pins.
  for (const auto& entry : std::filesystem::directory_iterator(TROVEX_FIXTURE_MODEL_DIR))
    std::filesystem::copy_file(entry.path(), fake.dir() / entry.path().filename(),
                               std::filesystem::copy_options::overwrite_existing);
  // The variable belongs to the whole process. It is cleared right after the start and before the
  // assertion, so that a failed assertion cannot leave it set for later tests.
  ASSERT_EQ(::setenv("TROVEX_FORCE_CPU", "1", 1), 0);
  auto session = start_embedding_runtime(fake.dir(), fake.worker(), 3, false);
  ::unsetenv("TROVEX_FORCE_CPU");
  ASSERT_TRUE(session) << session.error().to_string();
  EXPECT_TRUE(fake.starts().at(0).ends_with("--threads 3 --device cpu"));
  EXPECT_EQ((*session)->embedder_identity(), embedder_identity(builtin_model_pins()));
}

// A worker started from a thread that ends at once must live on with its
// session: its death signal belongs to the process-long launcher thread.
TEST(EmbeddingRuntimeStart, WorkerOutlivesTheThreadThatStartedIt) {
  FakeWorkerDir fake;
  fake.scenario("request 1 auto die");
  std::unique_ptr<GemmaWorkerSession> session;
  // The join guarantees that the starting thread has ended before the worker is looked at.
  std::thread([&] { session = fake.healthy(); }).join();
  ASSERT_TRUE(session);
  EXPECT_TRUE(testing::process_alive(fake.pids().at(0)));
  // The first request restarts the worker on the CPU from another short
  // thread; the replacement must outlive that one too.
  std::thread([&] { EXPECT_TRUE(session->embed_query("restarted")); }).join();
  ASSERT_EQ(fake.starts().size(), 2u);
  const pid_t pid = fake.pids().at(1);
  EXPECT_TRUE(testing::process_alive(pid));
  // A second answer shows that the replacement still serves requests, not merely that its process
  // exists.
  auto later = session->embed_query("still there");
  EXPECT_TRUE(later) << later.error().to_string();
  session.reset();
  EXPECT_FALSE(testing::process_alive(pid));
}

// A wrapper script that runs the worker without exec: the worker is a
// grandchild holding the pipes. Shutdown must still end it and never hang.
TEST(EmbeddingRuntimeStart, ShutdownEndsAWrapperScriptsGrandchild) {
  // The echo after the worker call keeps the shell from replacing itself with the worker, which
  // some shells do for a last command. That makes the worker a real grandchild.
  FakeWorkerDir fake;
  fake.scenario("request 1 hang");
  const std::filesystem::path wrapper =
      fake.write("wrapper.sh", "#!/bin/sh\n\"" + fake.worker().string() + "\" \"$@\"\necho wrapper done >&2\n");
  ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
  fake.options().request_timeout = std::chrono::milliseconds(300);
  // Forcing the CPU makes the hanging request a final failure; otherwise a restart would follow
  // the 300 ms time-out.
  auto session = start(fake, 2, false, /*force_cpu=*/true, wrapper);
  ASSERT_TRUE(session) << session.error().to_string();
  // The session knows the process it started itself, which is the shell and not the worker below
  // it. Hence the separate check that nothing of the fake is left running.
  const pid_t shell = *(*session)->worker_pid();
  auto failed = (*session)->embed_query("q");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().top().kind, ErrorKind::kWorkerTransport);
  EXPECT_FALSE(testing::process_alive(shell));
  fake.expect_nothing_running();

  // Dropping a healthy session whose grandchild holds the pipes returns too.
  FakeWorkerDir second;
  auto healthy = start(second, 2, false, true, wrapper);
  ASSERT_TRUE(healthy) << healthy.error().to_string();
  healthy->reset();
}

TEST(EmbeddingRuntimeStart, DroppingASessionWhoseWorkerDied) {
  FakeWorkerDir fake;
  auto session = fake.healthy();
  ASSERT_TRUE(session);
  ::kill(fake.pids().at(0), SIGKILL);
  // Shutdown must cope with a worker that was killed from outside, and with being called again.
  // The reset afterwards runs the destructor on a session already shut down.
  session->shutdown();
  session->shutdown();
  EXPECT_FALSE(session->worker_pid());
  session.reset();
}

}  // namespace
}  // namespace trovex
