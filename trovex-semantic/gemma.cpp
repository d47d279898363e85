/*
 * Starts an embedding worker process, checks its handshake and sends it requests, one line out and
 * one line back. A request is encoded once, exchanged under a deadline, and its answer then
 * updates the session's device and health before the vectors are validated. The kind of an error
 * steers recovery: a transport failure may lead to one more try on the CPU, at startup or in a
 * running GPU session, while other errors go straight to the caller. A broken exchange shuts the
 * session down, and only a successful CPU restart makes it usable again. Profiled queries collect
 * their timings in profile_ along this path.
 */
#include "trovex-semantic/gemma.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/platform/fs.h"
#include "base/text.h"
#include "trovex-semantic/pinned_files.h"
#include "trovex-semantic/worker_connection.h"
#include "trovex-semantic/worker_launcher.h"

namespace trovex {

namespace {

using Kind = json::StrictValue::Kind;

constexpr std::string_view kQueryRoleContext =
    "Cannot initialize foreground query role; repair or rebuild the native runtime";
constexpr std::string_view kIndexingRoleContext = "Cannot initialize indexing runtime";
constexpr std::string_view kSessionFailed = "Gemma worker session failed; reopen it explicitly";

// Marks an error as one that may justify a new try on the CPU; is_transport_failure looks at the
// top layer alone, so use this just for a worker that failed to start, died, fell silent or could
// not be written to.
Error transport_error(std::string message) {
  return Error(ErrorLayer{ErrorKind::kWorkerTransport, 0, std::move(message)});
}

bool is_transport_failure(const Error& error) { return error.top().kind == ErrorKind::kWorkerTransport; }

std::string_view role_context(bool query_role) { return query_role ? kQueryRoleContext : kIndexingRoleContext; }

// A whole number of seconds prints as seconds and anything else as truncated milliseconds: 2000 ms
// gives "2 seconds", 1500 ms gives "1500 ms".
std::string describe_duration(std::chrono::nanoseconds duration) {
  if (duration % std::chrono::seconds(1) == std::chrono::nanoseconds(0))
    return fmt::format("{} seconds", std::chrono::duration_cast<std::chrono::seconds>(duration).count());
  return fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

std::string quote_text(std::string_view text) { return fmt::format("\"{}\"", text); }

// The worker path must resolve to a regular file; whether it may be
// executed is left to the start, which reports that itself.
Result<std::filesystem::path> resolve_worker(const std::filesystem::path& worker) {
  std::filesystem::path canonical =
      TROVEX_TRY_CTX(platform::canonicalize(worker), "Cannot resolve local Gemma worker executable");
  struct stat status {};
  if (::stat(canonical.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
    return fail("Gemma worker must be a local executable file");
  return canonical;
}

// The parameter is 64 bits wide so that restart_on_cpu can check the count a worker reported
// before narrowing it to unsigned.
Status check_thread_count(std::uint64_t threads) {
  if (threads < kMinCpuThreads || threads > kMaxCpuThreads) return fail("CPU threads must be between 1 and 8");
  return {};
}

}  // namespace

// Only the exact text "1" forces the CPU; "true", "01" or an unset variable, which arrives as
// null, do not.
bool force_cpu_requested(const char* raw_value) {
  return raw_value != nullptr && std::strcmp(raw_value, "1") == 0;
}

// ------------------------------------------------------------ start

Result<std::unique_ptr<GemmaWorkerSession>> spawn_gemma_worker(const WorkerStart& start,
                                                                const EmbeddingRuntimeOptions& options) {
  // Makes a single attempt and leaves any retry to the caller. Once the connection is attached,
  // each rejection of the worker below shuts it down before returning, so a refused worker is not
  // left running.
  platform::SpawnOptions spawn;
  spawn.executable = start.worker_path;
  spawn.arguments = {"--model",
                     (start.model_dir / options.pins.text_model.file_name).string(),
                     "--threads",
                     std::to_string(start.threads),
                     "--device",
                     start.force_cpu ? "cpu" : "auto"};
  // Indexing has no flag of its own: it is what a worker started without --role is expected to
  // report.
  if (start.query_role) {
    spawn.arguments.push_back("--role");
    spawn.arguments.push_back("query");
  }
  spawn.stderr_target = platform::StderrTarget::kInherit;
  Result<platform::ChildProcess> child = spawn_on_launcher_thread(spawn);
  if (!child) return fail(transport_error("Cannot start local Gemma worker: " + child.error().message()));

  std::unique_ptr<WorkerConnection> worker = TROVEX_TRY(WorkerConnection::attach(std::move(*child)));
  // The outer variant tells a received line from a timeout or an ended reader, and a received line
  // is in turn either parsed JSON or a ReaderFailure. `value` points into `first`, which must
  // therefore stay alive and unchanged until the handshake is decoded.
  auto first = worker->wait_line(WorkerConnection::Clock::now() + options.handshake_timeout);
  const json::StrictValue* value = nullptr;
  if (auto* line = std::get_if<0>(&first)) {
    if (auto* parsed = std::get_if<json::StrictValue>(line)) value = parsed;
  }
  if (value == nullptr) {
    worker->shutdown();
    if (auto* line = std::get_if<0>(&first)) {
      const ReaderFailure& failure = std::get<ReaderFailure>(*line);
      // A worker that talks, but wrongly, gives a plain error, so start_embedding_runtime does not
      // try the CPU; the silent or dead worker in the branches below gives a transport error and
      // does get that second try.
      if (failure.kind == ReaderFailure::Kind::kProtocol)
        return failf("Invalid Gemma worker startup protocol: {}", quote_text(failure.text));
      return fail(transport_error("Gemma worker did not initialize: reader reported " + quote_text(failure.text)));
    }
    if (std::holds_alternative<WorkerConnection::LineChannel::Timeout>(first)) {
      return fail(transport_error("Gemma worker did not initialize: no first line within " +
                                  describe_duration(options.handshake_timeout)));
    }
    return fail(transport_error("Gemma worker did not initialize: the reader ended without a line"));
  }

  Result<WorkerInfo> info = decode_worker_info(*value);
  if (!info) {
    worker->shutdown();
    return fail(std::move(info.error().context("Invalid Gemma worker handshake")));
  }
  // Compares what the worker says about itself with what it was asked for. A mismatch is not a
  // transport failure either, so it ends the start at once.
  if (!handshake_honours_contract(*info, {start.threads, start.force_cpu, start.query_role})) {
    worker->shutdown();
    return fail(
        "Gemma worker handshake violates configured model/device contract or requested role; repair or rebuild "
        "the native runtime");
  }
  // Comes after the handshake checks, so that no request can go to a worker that was refused.
  worker->start_writer();
  return std::unique_ptr<GemmaWorkerSession>(
      new GemmaWorkerSession(start, options, std::move(worker), std::move(*info)));
}

Result<std::unique_ptr<GemmaWorkerSession>> start_embedding_runtime(std::filesystem::path model_dir,
                                                                     std::filesystem::path embedding_worker,
                                                                     unsigned cpu_threads, bool query_role,
                                                                     bool force_cpu,
                                                                     const EmbeddingRuntimeOptions& options) {
  // These three checks come before any process is started, and their errors return without the
  // role context added at the end.
  TROVEX_TRY(check_thread_count(cpu_threads));
  TROVEX_TRY(verify_gemma_model_file(model_dir, options.pins));
  std::filesystem::path worker = TROVEX_TRY(resolve_worker(embedding_worker));

  WorkerStart start{std::move(model_dir), std::move(worker), cpu_threads, force_cpu, query_role};
  Result<std::unique_ptr<GemmaWorkerSession>> session = spawn_gemma_worker(start, options);
  // The second attempt is for automatic device choice only; with force_cpu already set it would
  // repeat the same command.
  if (!session && !force_cpu && is_transport_failure(session.error())) {
    // Copied now because the assignment below replaces the error it comes from; the final error
    // then tells of both attempts.
    const std::string first_failure = session.error().message();
    start.force_cpu = true;
    session = spawn_gemma_worker(start, options);
    if (!session) {
      session.error().context("CPU initialization failed after automatic worker startup failure: " + first_failure);
    }
  }
  if (!session) return fail(std::move(session.error().context(std::string(role_context(query_role)))));
  return session;
}

Result<std::unique_ptr<GemmaWorkerSession>> start_embedding_runtime(std::filesystem::path model_dir,
                                                                     std::filesystem::path embedding_worker,
                                                                     unsigned cpu_threads, bool query_role) {
  return start_embedding_runtime(std::move(model_dir), std::move(embedding_worker), cpu_threads, query_role,
                                 force_cpu_requested(std::getenv("TROVEX_FORCE_CPU")), EmbeddingRuntimeOptions());
}

// ------------------------------------------------------------ session

GemmaWorkerSession::GemmaWorkerSession(WorkerStart start, EmbeddingRuntimeOptions options,
                                       std::unique_ptr<WorkerConnection> worker, WorkerInfo info)
    : start_(std::move(start)),
      options_(std::move(options)),
      identity_(trovex::embedder_identity(options_.pins)),
      worker_(std::move(worker)),
      info_(std::move(info)) {}

GemmaWorkerSession::~GemmaWorkerSession() { shutdown(); }

// Runs from the destructor and from each broken exchange, so it can be called more than once on a
// session.
void GemmaWorkerSession::shutdown() {
  // A session that was shut down is failed for good: a later request must
  // not find the writer gone and restart a worker on the CPU.
  healthy_ = false;
  info_.ready = false;
  if (worker_) worker_->shutdown();
}

std::optional<pid_t> GemmaWorkerSession::worker_pid() const {
  if (!worker_) return std::nullopt;
  return worker_->pid();
}

void GemmaWorkerSession::fail_session() { shutdown(); }

// Without profiling there is no start time, and add_elapsed_counter ignores a missing one, so
// callers can time their steps unconditionally.
std::optional<GemmaWorkerSession::Clock::time_point> GemmaWorkerSession::profile_clock() const {
  if (!profile_) return std::nullopt;
  return Clock::now();
}

void GemmaWorkerSession::add_elapsed_counter(std::string_view name, std::optional<Clock::time_point> start) {
  if (!start || !profile_) return;
  const auto elapsed = Clock::now() - *start;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  const std::uint64_t add = micros < 0 ? 0 : static_cast<std::uint64_t>(micros);
  // A new counter starts at 0 and later timings are added, so a request written twice because of a
  // CPU restart shows the sum: 40 us and then 25 us give 65. The addition stops at the largest
  // value instead of wrapping round.
  std::uint64_t& counter = (*profile_)[std::string(name)];
  counter = add > std::numeric_limits<std::uint64_t>::max() - counter ? std::numeric_limits<std::uint64_t>::max()
                                                                      : counter + add;
}

// Overwrites where add_elapsed_counter adds, which suits values reported once per query.
void GemmaWorkerSession::set_performance_counter(std::string_view name, std::uint64_t value) {
  if (profile_) (*profile_)[std::string(name)] = value;
}

PerformanceCounters GemmaWorkerSession::take_performance_counters() const {
  return profile_ ? *profile_ : PerformanceCounters{};
}

// ------------------------------------------------------------ round trip

Result<json::StrictValue> GemmaWorkerSession::send_worker_request(const WorkerRequest& request) {
  if (!healthy_) return fail(std::string(kSessionFailed));
  const auto encode_start = profile_clock();
  const std::string bytes = TROVEX_TRY(encode_worker_request(request));
  add_elapsed_counter("request_encode_us", encode_start);
  // A request of exactly the limit is refused as well. Nothing has been sent at this point, so the
  // session stays usable.
  if (bytes.size() >= kMaxWorkerRequestBytes) return fail("Gemma request exceeds 16 MiB protocol budget");

  Result<json::StrictValue> answer = exchange_worker_line(bytes);
  // info_.device is the device last reported, so a worker that has itself moved to the CPU is not
  // replaced. The retry happens at most once per session, since a successful restart sets
  // start_.force_cpu; if the restart fails, its error is returned and the session stays failed.
  if (!answer && is_transport_failure(answer.error()) && info_.device == "gpu" && !start_.force_cpu) {
    TROVEX_TRY(restart_on_cpu(answer.error()));
    // The same bytes again: a request is encoded once.
    answer = exchange_worker_line(bytes);
  }
  if (!answer) return fail(std::move(answer.error()));
  return apply_envelope(std::move(*answer));
}

Result<json::StrictValue> GemmaWorkerSession::exchange_worker_line(std::string_view bytes) {
  // One deadline covers both waits: with a timeout of 30 s, an acknowledgement that takes 10 s
  // leaves 20 s for the answer.
  const auto deadline = Clock::now() + options_.request_timeout;
  const auto write_start = profile_clock();
  // Each failed exchange must end the session: the next line read is taken as the answer to the
  // current request, so a late one could otherwise be matched to the wrong request.
  auto broken = [&](Error error) {
    fail_session();
    return fail(std::move(error));
  };

  if (!worker_ || !worker_->has_requests()) return broken(transport_error("Gemma worker writer stopped"));
  if (!worker_->try_send_request(std::string(bytes)))
    return broken(transport_error("Gemma worker request queue unavailable"));

  auto ack = worker_->wait_ack(deadline);
  // A null `written` means that no acknowledgement came, by timeout or because the writer ended;
  // the null test must come first, as the second one dereferences it.
  if (auto* written = std::get_if<0>(&ack); written == nullptr || written->error) {
    std::string how;
    if (written != nullptr) {
      how = "writer reported " + quote_text(*written->error);
    } else if (std::holds_alternative<WorkerConnection::AckChannel::Timeout>(ack)) {
      how = "no acknowledgement within " + describe_duration(options_.request_timeout);
    } else {
      how = "the writer ended";
    }
    return broken(transport_error("Gemma worker request write failed or timed out: " + how));
  }
  add_elapsed_counter("request_write_us", write_start);

  const auto wait_start = profile_clock();
  auto line = worker_->wait_line(deadline);
  if (auto* received = std::get_if<0>(&line)) {
    if (auto* value = std::get_if<json::StrictValue>(received)) {
      add_elapsed_counter("worker_wait_and_response_decode_us", wait_start);
      return std::move(*value);
    }
    const ReaderFailure& failure = std::get<ReaderFailure>(*received);
    // This too shuts the session down, but as a plain error it does not cause a CPU restart: the
    // worker answered, only not in a readable form.
    if (failure.kind == ReaderFailure::Kind::kProtocol)
      return broken(Error("Invalid Gemma worker response protocol: " + failure.text));
    return broken(transport_error("Gemma worker request failed or timed out: reader reported " +
                                  quote_text(failure.text)));
  }
  if (std::holds_alternative<WorkerConnection::LineChannel::Timeout>(line)) {
    return broken(transport_error("Gemma worker request failed or timed out: no answer within " +
                                  describe_duration(options_.request_timeout)));
  }
  return broken(transport_error("Gemma worker request failed or timed out: the reader ended"));
}

Result<json::StrictValue> GemmaWorkerSession::apply_envelope(json::StrictValue answer) {
  // The device can change between requests, and the new value decides whether a later transport
  // failure may lead to a restart. Under force_cpu an answer from "gpu" is refused.
  if (const json::StrictValue* device = answer_member(answer, "device", Kind::kString)) {
    const bool known = device->text == "cpu" || device->text == "gpu";
    if (!known || (start_.force_cpu && device->text != "cpu"))
      return fail("Worker response violates configured device policy");
    info_.device = device->text;
  }
  if (const json::StrictValue* fallback = answer_member(answer, "fallback", Kind::kString);
      fallback != nullptr && fallback->text == "gpu_inference_failure") {
    // Counts a fallback inside the running worker, as opposed to cpu_restart_count, which stands
    // for a replaced process.
    set_performance_counter("worker_cpu_retry_count", 1);
  }
  if (const json::StrictValue* fatal = answer_member(answer, "fatal", Kind::kBoolean);
      fatal != nullptr && fatal->boolean) {
    // The answer still counts; the next request finds the session failed.
    healthy_ = false;
    info_.ready = false;
    // After this the next request returns at the healthy_ check in send_worker_request, before a
    // CPU restart is even considered.
    if (worker_) worker_->terminate();
  }
  // An answer without a boolean "ok" counts as a failure, just like "ok": false.
  if (const json::StrictValue* ok = answer_member(answer, "ok", Kind::kBoolean); ok != nullptr && ok->boolean)
    return answer;
  const json::StrictValue* error = answer_member(answer, "error", Kind::kString);
  return failf("Gemma worker error: {}", error != nullptr ? error->text : std::string("unknown error"));
}

Status GemmaWorkerSession::restart_on_cpu(const Error& transport_failure) {
  // The failed round trip has already killed, reaped and joined the old worker.
  const auto restart_start = profile_clock();
  // The lambda catches the early returns of TROVEX_TRY, so that a failed check and a failed start
  // both get the context added below.
  auto restarted = [&]() -> Result<std::unique_ptr<GemmaWorkerSession>> {
    TROVEX_TRY(check_thread_count(info_.threads));
    // The model file and worker path are checked afresh, since either may have changed on disk
    // since the session started.
    TROVEX_TRY(verify_gemma_model_file(start_.model_dir, options_.pins));
    std::filesystem::path worker = TROVEX_TRY(resolve_worker(start_.worker_path));
    WorkerStart start{start_.model_dir, std::move(worker), static_cast<unsigned>(info_.threads), true,
                      start_.query_role};
    return with_context(spawn_gemma_worker(start, options_), std::string(role_context(start_.query_role)));
  }();
  if (!restarted) {
    return fail(std::move(restarted.error().context("CPU worker restart failed after GPU transport error: " +
                                                    transport_failure.message())));
  }
  // The replacement takes the old one's place; profiling carries over, the
  // projector is checked again.
  GemmaWorkerSession& fresh = **restarted;
  // Brings force_cpu = true into this session, which rules out a second restart and makes
  // apply_envelope insist on "cpu".
  start_ = fresh.start_;
  // Moving the connection leaves `fresh` with a null worker_, so its destructor, which runs
  // shutdown, does not stop the worker just taken over.
  worker_ = std::move(fresh.worker_);
  info_ = fresh.info_;
  // The broken exchange had cleared this; unless it is set again, later requests would be refused
  // despite the new worker.
  healthy_ = true;
  projector_verified_ = false;
  add_elapsed_counter("cpu_restart_us", restart_start);
  set_performance_counter("cpu_restart_count", 1);
  return {};
}

// ------------------------------------------------------------ queries

Result<Embedding> GemmaWorkerSession::run_query_request(std::string_view text, bool profiled, bool code) {
  // The limit counts bytes, not characters: 4096 bytes hold only 2048 two-byte characters.
  if (text.size() > kMaxQueryBytes || is_blank(text))
    return fail("Query must be nonempty and at most 4096 UTF-8 bytes");
  if (code && !info_.code_query_supported) {
    return fail(
        "Installed embedding worker does not support code retrieval; repair/rebuild the native runtime");
  }
  WorkerRequest request;
  insert_request_member(request, "debug_performance", profiled);
  insert_request_member(request, "op", std::string(code ? "code_query" : "query"));
  insert_request_member(request, "text", std::string(text));
  const json::StrictValue answer = TROVEX_TRY(send_worker_request(request));

  if (profiled && profile_) {
    if (const json::StrictValue* performance = answer_member(answer, "performance", Kind::kObject)) {
      // Only these names are copied, each with a prefix, so "inference_us" becomes
      // "worker_inference_us". A missing or non-unsigned value is skipped and does not fail the
      // query.
      for (const std::string_view name :
           {"tokenization_us", "batch_prepare_us", "inference_us", "pool_normalize_us", "token_count"}) {
        const json::StrictValue* value = performance->last_member(name);
        if (value != nullptr && value->is(Kind::kUnsigned))
          set_performance_counter("worker_" + std::string(name), value->unsigned_number);
      }
    }
  }
  const auto validate_start = profile_clock();
  // A query is a batch of one; front() below relies on this check having found that one vector.
  std::vector<Embedding> vectors = TROVEX_TRY(validate_embedding_batch(answer, 1));
  add_elapsed_counter("response_validate_us", validate_start);
  return std::move(vectors.front());
}

Result<Embedding> GemmaWorkerSession::embed_query(std::string_view text) {
  // Cleared before the request, so that counters of an earlier profiled query are gone even if
  // this one fails.
  profile_.reset();
  return run_query_request(text, false, false);
}

Result<Embedding> GemmaWorkerSession::embed_code_query(std::string_view text) {
  profile_.reset();
  return run_query_request(text, false, true);
}

Result<Embedding> GemmaWorkerSession::embed_query_profiled(std::string_view text) {
  // Replaces any earlier counters with an empty map, so timings do not add up across queries.
  profile_.emplace();
  return run_query_request(text, true, false);
}

Result<Embedding> GemmaWorkerSession::embed_code_query_profiled(std::string_view text) {
  profile_.emplace();
  return run_query_request(text, true, true);
}

// Guards work that needs an indexing session. The role is fixed at the start and restart_on_cpu
// hands it on, so the result does not change during a session.
Status GemmaWorkerSession::refuse_query_role() const {
  if (start_.query_role)
    return fail("Foreground query worker cannot index documents or media; use an indexing session");
  return {};
}

}  // namespace trovex
