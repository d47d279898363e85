/*
 * Tests the worker session from the opening handshake to the checks on requests and answers. A
 * scenario line tells the fake worker which start or request to spoil and how; the test then looks
 * at the error, the session's health and the fake's log of starts and requests. Two kinds of
 * failure are kept apart throughout. Transport failures of a GPU session lead to one restart on
 * the CPU with the same request, while protocol and content errors never do. A session that has
 * failed or was shut down refuses further requests without starting a worker.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>
#include <string>
#include <thread>

#include "trovex-semantic/gemma.h"
#include "trovex-semantic/tests/fake_worker_fixture.h"

namespace trovex {
namespace {

using testing::chain_of;
using testing::FakeWorkerDir;

// Sums in double so that rounding over the many float squares stays far below the 1e-4 tolerance.
// A NaN in the vector makes the comparison false.
bool is_unit_vector(const Embedding& vector) {
  double sum = 0;
  for (const float v : vector) sum += double{v} * v;
  return vector.size() == kEmbeddingDimensions && std::fabs(std::sqrt(sum) - 1.0) < 1e-4;
}

// Expected whenever the handshake record parses but one of its values does not fit the session
// that was asked for.
const std::string kHandshakeContract =
    "Gemma worker handshake violates configured model/device contract or requested role; repair or rebuild the "
    "native runtime";

// ------------------------------------------------------------ handshake

struct HandshakeCase {
  const char* name;
  std::string scenario;
  bool force_cpu;
  bool query_role;
  // Compared as a prefix of the top message, so a row may stop before the text that varies.
  std::string top;
  std::string cause;  // a part of the first cause, or of the top when there is none
  // Whether the error counts as a transport failure, the kind that can lead to a retry on the CPU.
  bool transport;
};

TEST(GemmaHandshake, RefusalsAndTheirKinds) {
  // A record without role and context size. An indexing session accepts such a record, a query
  // session does not.
  const std::string no_role =
      R"({"ready":true,"model":"google/embeddinggemma-2","dimensions":768,"device":"gpu","threads":2,)"
      R"("runtime":"b11461-no-logits-v1"})";
  // The rows go from an exit without output, through lines that cannot be read and records that
  // cannot be decoded, to records with unsuitable values. The silent exit alone is a transport
  // failure. The line budget is 4 MiB, or 4194304 bytes, so 4194305 is the first length refused.
  // The duplicate row cuts the closing brace off no_role and appends a second ready member.
  const HandshakeCase cases[] = {
      {"silent exit", "start 1 exit", false, false,
       "Gemma worker did not initialize: reader reported \"Gemma worker closed its output\"", "", true},
      {"not JSON", "start 1 not-json", false, false, "Invalid Gemma worker startup protocol: ",
       "\"Invalid Gemma worker JSON: ", false},
      {"one byte over the line budget", "start 1 long-line 4194305", false, false,
       "Invalid Gemma worker startup protocol: \"Gemma worker response exceeds protocol byte budget\"", "", false},
      // Exactly at the budget the line is read, and fails only as a record.
      {"line at the budget", "start 1 long-line 4194304", false, false, "Invalid Gemma worker handshake",
       "expected a WorkerInfo object", false},
      {"last line without line feed", "start 1 no-newline", false, false,
       "Invalid Gemma worker startup protocol: \"Gemma worker response exceeds protocol byte budget\"", "", false},
      {"empty object", "start 1 raw {}", false, false, "Invalid Gemma worker handshake", "missing member `ready`",
       false},
      {"duplicate member", "start 1 raw " + no_role.substr(0, no_role.size() - 1) + R"(,"ready":true})", false,
       false, "Invalid Gemma worker handshake", "duplicate member `ready`", false},
      {"unsigned written as float", R"(start 1 merge {"dimensions":768.0})", false, false,
       "Invalid Gemma worker handshake", "768.0", false},
      {"unsigned with exponent", R"(start 1 raw {"ready":true,"model":"google/embeddinggemma-2","dimensions":7.68e2})",
       false, false, "Invalid Gemma worker handshake", "7.68e2", false},
      {"wrong dimensions", R"(start 1 merge {"dimensions":1024})", false, false, kHandshakeContract, "", false},
      {"other thread count", R"(start 1 merge {"threads":4})", false, false, kHandshakeContract, "", false},
      {"unknown device", R"(start 1 merge {"device":"tpu"})", false, false, kHandshakeContract, "", false},
      {"gpu with the CPU forced", R"(start 1 merge {"device":"gpu"})", true, false, kHandshakeContract, "", false},
      {"not ready", R"(start 1 merge {"ready":false})", false, false, kHandshakeContract, "", false},
      {"other runtime", R"(start 1 merge {"runtime":"b1"})", false, false, kHandshakeContract, "", false},
      {"query role without role", "start 1 raw " + no_role, false, true, kHandshakeContract, "", false},
      {"query role, other context", R"(start 1 merge {"context_tokens":2048})", false, true, kHandshakeContract, "",
       false},
  };
  for (const HandshakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each row starts the fake's count of starts afresh; the rules here all
    // name start 1.
    FakeWorkerDir fake;
    fake.scenario(c.scenario);
    auto session = fake.spawn(c.force_cpu, c.query_role);
    ASSERT_FALSE(session);
    const Error& error = session.error();
    EXPECT_TRUE(error.message().starts_with(c.top)) << error.to_string();
    // Uses the first cause if there is one. A row with an empty cause passes this check trivially,
    // because find returns 0 for an empty string.
    const std::string where = error.causes().empty() ? error.message() : error.causes()[0].message;
    EXPECT_NE(where.find(c.cause), std::string::npos) << error.to_string();
    EXPECT_EQ(error.top().kind == ErrorKind::kWorkerTransport, c.transport) << error.to_string();
    // A refused handshake must not leave the worker process behind.
    fake.expect_nothing_running();
  }
}

TEST(GemmaHandshake, TimeOutIsATransportFailure) {
  FakeWorkerDir fake;
  fake.scenario("start 1 hang");
  // The hanging worker is given up after this limit, and the error text quotes it.
  fake.options().handshake_timeout = std::chrono::milliseconds(300);
  auto session = fake.spawn();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(), "Gemma worker did not initialize: no first line within 300 ms");
  EXPECT_EQ(session.error().top().kind, ErrorKind::kWorkerTransport);
  fake.expect_nothing_running();
}

TEST(GemmaHandshake, CommandLineAndAcceptedRecords) {
  FakeWorkerDir fake;
  // Indexing role: role and context size are not looked at; extra members
  // are ignored; absent flags read as false.
  fake.scenario(
      R"(start 1 raw {"ready":true,"model":"google/embeddinggemma-2","dimensions":768,"device":"gpu","threads":2,)"
      R"("runtime":"b11461-no-logits-v1","extra":[1,{"x":null}]})");
  auto session = fake.healthy();
  ASSERT_TRUE(session);
  const WorkerInfo info = *session->describe_runtime();
  EXPECT_TRUE(info.ready);
  EXPECT_FALSE(info.media_supported);
  EXPECT_FALSE(info.code_query_supported);
  EXPECT_EQ(info.role, "");
  // The first session is dropped before the second is opened in the same directory. The rule was
  // for start 1, so the query session gets the fake's normal handshake.
  session.reset();

  auto query = fake.healthy(/*force_cpu=*/true, /*query_role=*/true);
  ASSERT_TRUE(query);
  const std::string model = (fake.dir() / "embeddinggemma-2-Q8_0.gguf").string();
  // The log holds the starts of both sessions. The role argument is passed for the query role and
  // left out for indexing.
  EXPECT_EQ(fake.starts(), (std::vector<std::string>{"--model " + model + " --threads 2 --device auto",
                                                     "--model " + model + " --threads 2 --device cpu --role query"}));
}

// ------------------------------------------------------------ requests

TEST(GemmaRequests, QueryRequestIsCanonicalAndChecked) {
  FakeWorkerDir fake;
  auto session = fake.healthy();
  ASSERT_TRUE(session);
  auto vector = session->embed_query("Hello \"world\"\n");
  ASSERT_TRUE(vector) << vector.error().to_string();
  EXPECT_TRUE(is_unit_vector(*vector));
  // The request is compared byte for byte: members in alphabetical order, no spaces, and the
  // quotes and line feed escaped.
  EXPECT_EQ(fake.requests(),
            (std::vector<std::string>{R"({"debug_performance":false,"op":"query","text":"Hello \"world\"\n"})"}));

  // Sizes and blank text are refused before any request.
  EXPECT_TRUE(session->embed_query(std::string(kMaxQueryBytes, 'a')));
  // The second text is blank although it is not empty: U+3000 is the ideographic space, so
  // blankness is not judged by ASCII alone. Calling the code form shows that it has the same
  // limits.
  for (const std::string& text : {std::string(kMaxQueryBytes + 1, 'a'), std::string(" \n\t\u3000")}) {
    auto refused = session->embed_code_query(text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Query must be nonempty and at most 4096 UTF-8 bytes");
  }
  // These two bytes cannot occur in UTF-8, so the text is refused before sending. The count of two
  // below comes from the greeting and the longest query.
  auto invalid = session->embed_query("\xff\xfe");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(fake.requests().size(), 2u);
  EXPECT_TRUE(session->healthy());

  // Similar texts are near in the fake's space; the client returns them as sent.
  auto a = session->embed_query("rust borrow checker lifetimes");
  auto b = session->embed_query("the borrow checker and lifetimes");
  auto c = session->embed_query("banana bread recipe");
  ASSERT_TRUE(a && b && c);
  // For vectors of length one the dot product is the cosine of the angle between them, so a larger
  // value means nearer texts.
  auto dot = [](const Embedding& x, const Embedding& y) {
    double s = 0;
    for (std::size_t i = 0; i < x.size(); ++i) s += double{x[i]} * y[i];
    return s;
  };
  EXPECT_GT(dot(*a, *b), dot(*a, *c));
}

TEST(GemmaRequests, CodeQueryNeedsWorkerSupport) {
  FakeWorkerDir fake;
  // The merge rule changes a single member of the normal handshake, so the session opens and the
  // missing ability matters only when a code query is made.
  fake.scenario(R"(start 1 merge {"code_query_supported":false})");
  auto session = fake.healthy();
  ASSERT_TRUE(session);
  auto refused = session->embed_code_query("fn main");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Installed embedding worker does not support code retrieval; repair/rebuild the native runtime");
  EXPECT_TRUE(fake.requests().empty());
}

// One spoiled answer to the first request, with the expected error and whether the session may be
// used afterwards.
struct AnswerCase {
  const char* name;
  std::string rule;  // for request 1
  std::string message;  // empty: success
  bool healthy_after;
};

TEST(GemmaRequests, AnswerEnvelopeAndVectorChecks) {
  // An error reported by the worker or a bad vector spoils a single call, because the answer line
  // was still read whole. A fatal answer that passes the device check, or a line that cannot be
  // read as JSON within the budget, ends the session. The two norm rows bracket the tolerance: a
  // deviation of 0.0002 is refused and 0.00005 is accepted.
  const AnswerCase cases[] = {
      {"ok false without error", R"(merge {"ok":false})", "Gemma worker error: unknown error", true},
      {"ok false with error", R"(merge {"ok":false,"error":"model exploded"})", "Gemma worker error: model exploded",
       true},
      {"error of another type", R"(merge {"ok":false,"error":7})", "Gemma worker error: unknown error", true},
      {"answer not an object", "raw [1,2]", "Gemma worker error: unknown error", true},
      {"no vectors", "remove vectors", "missing member `vectors`", true},
      {"unknown device", R"(merge {"device":"tpu"})", "Worker response violates configured device policy", true},
      // The device is checked before "fatal" is looked at.
      {"device before fatal", R"(merge {"device":"tpu","fatal":true})",
       "Worker response violates configured device policy", true},
      {"fatal and not ok", R"(merge {"fatal":true,"ok":false,"error":"gone"})", "Gemma worker error: gone", false},
      {"767 values", "dimensions 767", "Invalid Gemma embedding shape or values", true},
      {"value beyond float range", "overflow", "Invalid Gemma embedding shape or values", true},
      {"norm 1.0002", "scale 1.0002", "Gemma embedding is not L2 normalized", true},
      {"norm 1.00005", "scale 1.00005", "", true},
      {"two vectors for one query", "count 2", "Gemma returned incorrect embedding batch length", true},
      {"answer not JSON", "not-json", "Invalid Gemma worker response protocol: Invalid Gemma worker JSON: ", false},
      {"answer over the budget", "long-line 4194305",
       "Invalid Gemma worker response protocol: Gemma worker response exceeds protocol byte budget", false},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorkerDir fake;
    fake.scenario("request 1 " + c.rule);
    auto session = fake.healthy();
    ASSERT_TRUE(session);
    auto vector = session->embed_query("query words");
    if (c.message.empty()) {
      EXPECT_TRUE(vector) << vector.error().to_string();
    } else {
      ASSERT_FALSE(vector);
      EXPECT_TRUE(vector.error().message().starts_with(c.message)) << vector.error().to_string();
      // The sessions here run on the GPU, so a transport kind would have set off a CPU restart.
      // The single start checked below confirms that none happened.
      EXPECT_NE(vector.error().top().kind, ErrorKind::kWorkerTransport);
    }
    EXPECT_EQ(session->healthy(), c.healthy_after);
    EXPECT_EQ(session->describe_runtime()->ready, c.healthy_after);
    // No protocol failure leads to a restart.
    EXPECT_EQ(fake.starts().size(), 1u);
    // A failed session answers from its own state: the request count stays at one, so the second
    // query never reached the worker.
    if (!c.healthy_after) {
      auto next = session->embed_query("again");
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error().message(), "Gemma worker session failed; reopen it explicitly");
      EXPECT_EQ(fake.requests().size(), 1u);
    } else {
      // The rule named request 1, so the same worker answers this query normally.
      EXPECT_TRUE(session->embed_query("again"));
    }
  }
}

TEST(GemmaRequests, FatalAnswerIsUsedAndFailsTheSession) {
  FakeWorkerDir fake;
  fake.scenario(R"(request 1 merge {"fatal":true})");
  auto session = fake.healthy();
  ASSERT_TRUE(session);
  // The pid is noted while the worker lives, to check later that this very process has ended.
  const pid_t pid = fake.pids().at(0);
  // The answer that carries the fatal flag is still complete, so its vector is returned. The flag
  // takes effect on the session afterwards.
  EXPECT_TRUE(session->embed_query("query"));
  EXPECT_FALSE(session->healthy());
  EXPECT_FALSE(testing::process_alive(pid));
  auto next = session->embed_query("query");
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), "Gemma worker session failed; reopen it explicitly");
  // A call's own argument checks still come first.
  EXPECT_EQ(session->embed_query(" ").error().message(), "Query must be nonempty and at most 4096 UTF-8 bytes");
}

TEST(GemmaRequests, DeviceReportsAreKept) {
  FakeWorkerDir fake;
  // A GPU session told "cpu" reports it and no longer restarts.
  fake.scenario("request 1 merge {\"device\":\"cpu\"}\nrequest 2 die");
  auto session = fake.healthy();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->describe_runtime()->device, "gpu");
  ASSERT_TRUE(session->embed_query("one"));
  EXPECT_EQ(session->describe_runtime()->device, "cpu");
  // The first answer moved the session to "cpu", so this death counts as a failure on the CPU and
  // is returned to the caller. Had the session still counted as GPU, a second start would be
  // logged.
  auto died = session->embed_query("two");
  ASSERT_FALSE(died);
  EXPECT_TRUE(died.error().message().starts_with("Gemma worker request failed or timed out: ")) << died.error().to_string();
  EXPECT_EQ(fake.starts().size(), 1u);
  fake.expect_nothing_running();

  // With the CPU forced, "gpu" in an answer breaks the policy.
  FakeWorkerDir forced;
  forced.scenario(R"(request 1 merge {"device":"gpu"})");
  auto cpu = forced.healthy(/*force_cpu=*/true);
  ASSERT_TRUE(cpu);
  auto refused = cpu->embed_query("one");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Worker response violates configured device policy");
  // A device that breaks the policy costs the one call and leaves the session usable.
  EXPECT_TRUE(cpu->healthy());
}

TEST(GemmaRequests, GpuTransportFailureRestartsOnceOnTheCpuWithTheSameBytes) {
  FakeWorkerDir fake;
  // The word auto limits the rule to the worker started with device auto. The CPU replacement gets
  // the same request and answers it.
  fake.scenario("request 1 auto die");
  auto session = fake.healthy();
  ASSERT_TRUE(session);
  const pid_t gpu_pid = fake.pids().at(0);
  auto vector = session->embed_query_profiled("find the config loader");
  ASSERT_TRUE(vector) << vector.error().to_string();
  ASSERT_EQ(fake.starts().size(), 2u);
  EXPECT_TRUE(fake.starts()[1].ends_with("--device cpu"));
  // Both workers logged the request. Equal lines show that the encoded bytes were kept and sent
  // again, not built anew for the second worker.
  const std::vector<std::string> sent = fake.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], sent[1]);
  EXPECT_FALSE(testing::process_alive(gpu_pid));

  // Times measured by the client vary from run to run, so their presence is checked; counts and
  // the worker's own figures are compared exactly.
  const PerformanceCounters counters = session->take_performance_counters();
  EXPECT_EQ(counters.at("cpu_restart_count"), 1u);
  EXPECT_TRUE(counters.contains("request_encode_us"));  // taken before the restart, kept across it
  EXPECT_TRUE(counters.contains("cpu_restart_us"));
  EXPECT_TRUE(counters.contains("request_write_us"));
  EXPECT_EQ(counters.at("worker_inference_us"), 13u);
  EXPECT_EQ(counters.at("worker_token_count"), 5u);
  EXPECT_FALSE(counters.contains("worker_ignored_us"));
  // After the restart the session is a CPU session for good: it reports the new device and has the
  // CPU forced.
  EXPECT_EQ(session->describe_runtime()->device, "cpu");
  EXPECT_TRUE(session->force_cpu());

  // The plain form switches profiling off.
  ASSERT_TRUE(session->embed_query("again"));
  EXPECT_TRUE(session->take_performance_counters().empty());
}

TEST(GemmaRequests, NoSecondRestartAndNoRestartOnTheCpu) {
  {
    FakeWorkerDir fake;
    // The rule hits every request on either device, so the GPU worker dies, the CPU replacement
    // gets the request and dies as well. Two starts and no third show that the restart happens
    // once.
    fake.scenario("request * die");
    auto session = fake.healthy();
    ASSERT_TRUE(session);
    auto failed = session->embed_query("q");
    ASSERT_FALSE(failed);
    // The retried round trip's failure comes back unchanged.
    EXPECT_TRUE(failed.error().message().starts_with("Gemma worker request failed or timed out: "));
    EXPECT_EQ(fake.starts().size(), 2u);
    EXPECT_FALSE(session->healthy());
    fake.expect_nothing_running();
  }
  {
    FakeWorkerDir fake;
    fake.scenario("request 1 die");
    // The same death with the CPU forced from the start: nothing is left to fall back to, so the
    // error is returned after a single start.
    auto session = fake.healthy(/*force_cpu=*/true);
    ASSERT_TRUE(session);
    auto failed = session->embed_query("q");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().top().kind, ErrorKind::kWorkerTransport);
    EXPECT_EQ(fake.starts().size(), 1u);
    auto next = session->embed_query("q");
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().message(), "Gemma worker session failed; reopen it explicitly");
    fake.expect_nothing_running();
  }
}

TEST(GemmaRequests, FailedCpuRestartNamesTheTransportFailure) {
  FakeWorkerDir fake;
  // The request fails on the GPU worker and then its CPU replacement exits before its handshake,
  // so the restart itself fails.
  fake.scenario("request 1 auto die\nstart 2 exit");
  auto session = fake.healthy(/*force_cpu=*/false, /*query_role=*/true);
  ASSERT_TRUE(session);
  auto failed = session->embed_query("q");
  ASSERT_FALSE(failed);
  // The top entry quotes the transport error that made the restart necessary. Below it come the
  // message for the query role, which the replacement inherits from the session, and the reason
  // that start failed.
  const std::vector<std::string> chain = chain_of(failed.error());
  ASSERT_EQ(chain.size(), 3u) << failed.error().to_string();
  EXPECT_EQ(chain[0],
            "CPU worker restart failed after GPU transport error: Gemma worker request failed or timed out: reader "
            "reported \"Gemma worker closed its output\"");
  EXPECT_EQ(chain[1], "Cannot initialize foreground query role; repair or rebuild the native runtime");
  EXPECT_TRUE(chain[2].starts_with("Gemma worker did not initialize: "));
  EXPECT_FALSE(session->healthy());
  fake.expect_nothing_running();
}

TEST(GemmaRequests, RequestTimeoutOnTheCpuFailsTheSession) {
  FakeWorkerDir fake;
  fake.scenario("request 1 hang");
  // Forcing the CPU below makes the time-out final, and the limit is quoted in the expected
  // message.
  fake.options().request_timeout = std::chrono::milliseconds(300);
  auto session = fake.healthy(/*force_cpu=*/true);
  ASSERT_TRUE(session);
  auto failed = session->embed_query("q");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Gemma worker request failed or timed out: no answer within 300 ms");
  EXPECT_FALSE(session->describe_runtime()->ready);
  fake.expect_nothing_running();
}

// A worker that is gone before the request is written: the write fails
// (and must not take the program with it), and the session fails unless
// the CPU restart is due.
TEST(GemmaRequests, WorkerGoneBeforeTheWrite) {
  FakeWorkerDir fake;
  auto session = fake.healthy(/*force_cpu=*/true);
  ASSERT_TRUE(session);
  const pid_t pid = fake.pids().at(0);
  // The signal is delivered asynchronously, so the loop after it waits until the process is really
  // gone. Otherwise the write might still succeed and the test would see a read failure instead.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  while (testing::process_alive(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto failed = session->embed_query("q");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with(
      "Gemma worker request write failed or timed out: writer reported \"Cannot write local Gemma worker request: "))
      << failed.error().to_string();
  EXPECT_EQ(failed.error().top().kind, ErrorKind::kWorkerTransport);
  EXPECT_FALSE(session->healthy());
  // A failed session gives up its process, so there is no pid to report any more.
  EXPECT_FALSE(session->worker_pid());

  // On the GPU the failed write leads to the CPU restart, and the request
  // is answered there.
  FakeWorkerDir gpu;
  auto restarted = gpu.healthy();
  ASSERT_TRUE(restarted);
  const pid_t gpu_pid = gpu.pids().at(0);
  ASSERT_EQ(::kill(gpu_pid, SIGKILL), 0);
  while (testing::process_alive(gpu_pid)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto answered = restarted->embed_query("q");
  ASSERT_TRUE(answered) << answered.error().to_string();
  ASSERT_EQ(gpu.starts().size(), 2u);
  EXPECT_TRUE(gpu.starts()[1].ends_with("--device cpu"));
  // The killed worker never read the request, so the log has one entry, from the CPU worker. A
  // worker that dies on receiving the request, in contrast, leaves two.
  EXPECT_EQ(gpu.requests().size(), 1u);
}

// The request budget counts the encoded line: the caller's title is sent
// unchecked, so only the encoding can refuse it.
TEST(GemmaRequests, EncodedRequestBudget) {
  FakeWorkerDir fake;
  auto session = fake.healthy();
  ASSERT_TRUE(session);
  // The request around an empty title takes 38 bytes. A title of 't' characters needs no escaping,
  // so each adds exactly one byte to the line.
  const std::size_t overhead = std::string(R"({"op":"windows","text":"a","title":""})").size();
  // Here the JSON text alone fills the budget. It is refused because the line feed that ends the
  // line counts too; with one byte less the whole line just fits.
  auto refused = session->plan_windows("a", std::string(kMaxWorkerRequestBytes - overhead, 't'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Gemma request exceeds 16 MiB protocol budget");
  // Refusing to encode a request does not touch the worker, so the session can go on.
  EXPECT_TRUE(session->healthy());
  EXPECT_TRUE(fake.requests().empty());
  // One byte less is sent.
  auto sent = session->plan_windows("a", std::string(kMaxWorkerRequestBytes - overhead - 1, 't'));
  ASSERT_TRUE(sent) << sent.error().to_string();
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].size(), kMaxWorkerRequestBytes - 1);
}

// A session its owner shut down stays shut: no request revives a worker,
// not even through the CPU restart of a GPU session.
TEST(GemmaRequests, ShutDownSessionStartsNoWorker) {
  FakeWorkerDir fake;
  auto session = fake.healthy();
  ASSERT_TRUE(session);
  // Makes sure the session is of the kind that would restart on the CPU; otherwise the single
  // start below would prove nothing.
  ASSERT_EQ(session->describe_runtime()->device, "gpu");
  session->shutdown();
  auto refused = session->embed_query("q");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Gemma worker session failed; reopen it explicitly");
  EXPECT_FALSE(session->describe_runtime()->ready);
  EXPECT_EQ(fake.starts().size(), 1u);
  EXPECT_TRUE(fake.requests().empty());
}

TEST(GemmaRequests, FallbackAndCountersOnlyWhileProfiling) {
  FakeWorkerDir fake;
  // Every answer reports a fallback, so the difference between the two calls comes from profiling
  // and not from the worker.
  fake.scenario(R"(request * merge {"fallback":"gpu_inference_failure"})");
  auto session = fake.healthy();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->embed_query("q"));
  // The plain call gets the same fallback report but keeps no counters.
  EXPECT_TRUE(session->take_performance_counters().empty());
  ASSERT_TRUE(session->embed_code_query_profiled("q"));
  const PerformanceCounters counters = session->take_performance_counters();
  // The worker's own fallback and a restart of the worker process are counted apart: here the
  // worker fell back by itself and no process was replaced.
  EXPECT_EQ(counters.at("worker_cpu_retry_count"), 1u);
  EXPECT_FALSE(counters.contains("cpu_restart_count"));
  EXPECT_EQ(fake.requests().back(), R"({"debug_performance":true,"op":"code_query","text":"q"})");
}

// ------------------------------------------------------------ windows and batches

TEST(GemmaWindows, PlannedWindowsAreExactSlices) {
  FakeWorkerDir fake;
  auto session = fake.healthy();
  ASSERT_TRUE(session);
  std::string passage;
  // The passage holds characters of two and three bytes, so offsets counted in characters would
  // not match the byte slices compared below.
  for (int i = 0; i < 40; ++i) passage += "Größe und Gewicht " + std::to_string(i) + " — ";
  auto windows = session->plan_windows(passage, "notes.txt");
  ASSERT_TRUE(windows) << windows.error().to_string();
  // The passage must be long enough to be split; with a single window the slice check would say
  // little.
  ASSERT_GT(windows->size(), 1u);
  for (const TextWindow& window : *windows)
    EXPECT_EQ(window.text, passage.substr(window.start_byte, window.end_byte - window.start_byte));
  // The last window has to reach the end of the passage, or its tail would be missing from the
  // index.
  EXPECT_EQ(windows->back().end_byte, passage.size());

  std::vector<std::string> texts;
  for (const TextWindow& window : *windows) texts.push_back(window.text);
  // The passage may give more windows than one batch allows, so the list is cut to the batch limit
  // before it is sent.
  texts.resize(std::min<std::size_t>(texts.size(), kMaxDocumentBatch));
  auto vectors = session->embed_documents(texts, "notes.txt");
  ASSERT_TRUE(vectors) << vectors.error().to_string();
  EXPECT_EQ(vectors->size(), texts.size());
  EXPECT_TRUE(fake.requests().back().starts_with(R"({"op":"documents","texts":[)"));
}

// Windows must repeat the passage text exactly at their byte offsets, and the last one must end at
// byte 5. An end of 2 falls inside 'é', and an end of 6 lies past the passage. In the row on
// answer order the first window covers everything, yet the call is refused because the last ends
// at 1. The final row shows what is allowed: a first window that starts late, and an empty one
// from 5 to 5.
TEST(GemmaWindows, WindowAnswersThatAreRefusedOrAccepted) {
  // Passage "aé b" is 5 bytes: 'a' 0, 'é' 1..3, ' ' 3, 'b' 4.
  struct Case {
    const char* name;
    std::string windows;
    std::string message;  // empty: accepted
  } cases[] = {
      {"no windows", "[]", "Invalid Gemma window count"},
      {"text with a prefix", R"([{"text":"query: aé b","start_byte":0,"end_byte":5}])",
       "Gemma window does not match original source range"},
      {"offset inside a character", R"([{"text":"a\u00c3","start_byte":0,"end_byte":2},)"
                                    R"({"text":"é b","start_byte":1,"end_byte":5}])",
       "Gemma window does not match original source range"},
      {"end past the passage", R"([{"text":"aé b","start_byte":0,"end_byte":6}])",
       "Gemma window does not match original source range"},
      {"start after end", R"([{"text":"","start_byte":3,"end_byte":1}])",
       "Gemma window does not match original source range"},
      {"tail not covered", R"([{"text":"aé","start_byte":0,"end_byte":3}])",
       "Gemma windows did not cover the passage tail"},
      {"last in answer order decides", R"([{"text":"aé b","start_byte":0,"end_byte":5},{"text":"a","start_byte":0,"end_byte":1}])",
       "Gemma windows did not cover the passage tail"},
      {"offset written as float", R"([{"text":"aé b","start_byte":0.0,"end_byte":5}])", "window 0: member `start_byte`"},
      {"duplicate member", R"([{"text":"aé b","start_byte":0,"end_byte":5,"end_byte":5}])",
       "window 0: duplicate member `end_byte`"},
      {"late start, empty window at the end", R"([{"text":"é b","start_byte":1,"end_byte":5},{"text":"","start_byte":5,"end_byte":5}])",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorkerDir fake;
    fake.scenario(std::string(R"(request 1 raw {"ok":true,"windows":)") + c.windows + "}");
    auto session = fake.healthy();
    ASSERT_TRUE(session);
    auto windows = session->plan_windows("aé b", "t");
    if (c.message.empty()) {
      EXPECT_TRUE(windows) << windows.error().to_string();
    } else {
      ASSERT_FALSE(windows);
      EXPECT_TRUE(windows.error().message().starts_with(c.message)) << windows.error().to_string();
    }
    // Refused windows are content errors, so the session stays usable in every row.
    EXPECT_TRUE(session->healthy());
  }

  FakeWorkerDir many;
  std::string windows = "[";
  // Each of the 257 windows would be valid by itself, so the number of windows is the reason for
  // the refusal. The comma is left out before the first.
  for (int i = 0; i < 257; ++i) windows += std::string(i ? "," : "") + R"({"text":"aé b","start_byte":0,"end_byte":5})";
  many.scenario(R"(request 1 raw {"ok":true,"windows":)" + windows + "]}");
  auto session = many.healthy();
  ASSERT_TRUE(session);
  auto refused = session->plan_windows("aé b", "t");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Invalid Gemma window count");
}

TEST(GemmaWindows, ArgumentChecksComeBeforeAnyRequest) {
  FakeWorkerDir fake;
  auto session = fake.healthy();
  ASSERT_TRUE(session);
  // A passage of exactly the limit is accepted. It is the one request the later counts refer to.
  EXPECT_TRUE(session->plan_windows(std::string(kMaxPassageBytes, 'a'), "t"));
  for (const std::string& passage : {std::string(kMaxPassageBytes + 1, 'a'), std::string(" \n ")}) {
    auto refused = session->plan_windows(passage, "t");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Passage must be nonempty and at most 1 MiB");
  }
  // The nine texts are too long as well, so the batch size message shows that the count is checked
  // before the texts.
  const std::vector<std::string> nine(9, std::string(kMaxDocumentTextBytes + 1, 'a'));
  for (std::size_t count : {0u, 9u}) {
    auto refused = session->embed_documents(std::span(nine).first(count), "t");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Document batch size must be between 1 and 8");
  }
  // The long text comes last: two good texts before it do not get a partial batch sent.
  std::vector<std::string> texts = {"one", "two", std::string(kMaxDocumentTextBytes + 1, 'a')};
  auto long_text = session->embed_documents(texts, "t");
  ASSERT_FALSE(long_text);
  EXPECT_EQ(long_text.error().message(), "Document window must be nonempty and at most 64 KiB");
  EXPECT_EQ(fake.requests().size(), 1u);

  // This second session shares the fake's directory and so its request log, which is why the count
  // stays at one to the end.
  auto query = fake.healthy(/*force_cpu=*/false, /*query_role=*/true);
  ASSERT_TRUE(query);
  const std::string role = "Foreground query worker cannot index documents or media; use an indexing session";
  EXPECT_EQ(query->plan_windows("text", "t").error().message(), role);
  // An empty batch, and the empty image list below, would break the count rules too. The role
  // message wins, so the role is checked before the arguments.
  EXPECT_EQ(query->embed_documents(std::span(nine).first(0), "t").error().message(), role);
  const float sample = 0;
  EXPECT_EQ(query->embed_audio(std::span(&sample, 1)).error().message(), role);
  EXPECT_EQ(query->embed_images({}, 280).error().message(), role);
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST(GemmaWindows, DocumentBatchCountIsChecked) {
  FakeWorkerDir fake;
  // The answer brings seven vectors for eight texts. It must be refused as a whole, since the
  // caller matches vectors to texts by position.
  fake.scenario("request 1 count 7");
  auto session = fake.healthy();
  ASSERT_TRUE(session);
  const std::vector<std::string> texts(8, "window text");
  auto vectors = session->embed_documents(texts, "t");
  ASSERT_FALSE(vectors);
  EXPECT_EQ(vectors.error().message(), "Gemma returned incorrect embedding batch length");
}

}  // namespace
}  // namespace trovex
