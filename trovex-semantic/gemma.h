// The local embedding worker client: `start_embedding_runtime` checks its
// inputs and the pinned text model, starts the worker (once more on the CPU
// when the first start fails in transport) and returns the session through
// which every embedding flows.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "trovex-semantic/embedding_provider.h"
#include "trovex-semantic/runtime_options.h"
#include "trovex-semantic/worker_protocol.h"

namespace trovex {

inline constexpr unsigned kMinCpuThreads = 1;
inline constexpr unsigned kMaxCpuThreads = 8;
inline constexpr std::size_t kMaxQueryBytes = 4'096;
inline constexpr std::size_t kMaxPassageBytes = 1'048'576;   // 1 MiB
inline constexpr std::size_t kMaxWindowsPerPassage = 256;
inline constexpr std::size_t kMaxDocumentTextBytes = 65'536;  // 64 KiB

// Whether the raw value of TROVEX_FORCE_CPU forces the CPU: exactly "1".
bool force_cpu_requested(const char* raw_value);

// How a worker is started.
struct WorkerStart {
  std::filesystem::path model_dir;
  std::filesystem::path worker_path;  // canonical
  unsigned threads = 1;               // already within 1..=8
  bool force_cpu = false;
  bool query_role = false;
};

class WorkerConnection;

// The client side of one running embedding worker. Healthy from its
// handshake until a round trip fails or the worker answers "fatal"; failed
// for good after that. Dropping it kills the worker's process group, reaps
// it and joins both threads, whatever state it is in.
class GemmaWorkerSession final : public EmbeddingProvider {
 public:
  ~GemmaWorkerSession() override;

  std::size_t max_batch_size() const override { return kMaxDocumentBatch; }
  const std::string& embedder_identity() const override { return identity_; }
  std::size_t embedding_dimensions() const override { return kEmbeddingDimensions; }

  Result<std::vector<TextWindow>> plan_windows(std::string_view passage, std::string_view title) override;
  Result<std::vector<Embedding>> embed_documents(std::span<const std::string> texts,
                                                 std::string_view title) override;
  Result<Embedding> embed_query(std::string_view text) override;
  Result<Embedding> embed_code_query(std::string_view text) override;
  Result<Embedding> embed_code_query_profiled(std::string_view text) override;
  Result<Embedding> embed_query_profiled(std::string_view text) override;
  PerformanceCounters take_performance_counters() const override;
  Result<std::vector<Embedding>> embed_images(std::span<const std::filesystem::path> paths,
                                              std::uint32_t token_budget) override;
  Result<Embedding> embed_audio(std::span<const float> samples) override;
  std::optional<WorkerInfo> describe_runtime() const override { return info_; }

  bool healthy() const { return healthy_; }
  bool force_cpu() const { return start_.force_cpu; }
  bool query_role() const { return start_.query_role; }
  // The current worker's process id (its group id too), while it is owned.
  std::optional<pid_t> worker_pid() const;

  // Ends the worker and both threads, and fails the session for good (later
  // requests are refused, `ready` reads false); idempotent.
  void shutdown();

  // Sends one request and applies the answer envelope (device, fallback,
  // fatal, ok), restarting the worker on the CPU once after a transport
  // failure on the GPU. Public for the request builders of this library.
  Result<json::StrictValue> send_worker_request(const WorkerRequest& request);

 private:
  friend Result<std::unique_ptr<GemmaWorkerSession>> spawn_gemma_worker(const WorkerStart& start,
                                                                          const EmbeddingRuntimeOptions& options);
  GemmaWorkerSession(WorkerStart start, EmbeddingRuntimeOptions options, std::unique_ptr<WorkerConnection> worker,
                     WorkerInfo info);

  using Clock = std::chrono::steady_clock;

  Result<json::StrictValue> exchange_worker_line(std::string_view bytes);
  Result<json::StrictValue> apply_envelope(json::StrictValue answer);
  Status restart_on_cpu(const Error& transport_failure);
  Result<Embedding> run_query_request(std::string_view text, bool profiled, bool code);
  Status refuse_query_role() const;
  Result<std::string> ensure_media_projector();
  Result<Embedding> send_media_request(WorkerRequest request);

  void fail_session();
  // Profiling: counters exist only while it is on, and no clock is read
  // while it is off.
  std::optional<Clock::time_point> profile_clock() const;
  void add_elapsed_counter(std::string_view name, std::optional<Clock::time_point> start);
  void set_performance_counter(std::string_view name, std::uint64_t value);

  WorkerStart start_;
  EmbeddingRuntimeOptions options_;
  std::string identity_;
  std::unique_ptr<WorkerConnection> worker_;
  WorkerInfo info_;
  bool healthy_ = true;
  bool projector_verified_ = false;
  std::optional<PerformanceCounters> profile_;
};

// Starts the worker with its command line, waits for its first line and
// checks it as the handshake. Nothing outlives a failed start.
Result<std::unique_ptr<GemmaWorkerSession>> spawn_gemma_worker(const WorkerStart& start,
                                                                const EmbeddingRuntimeOptions& options);

// The public start: thread count, text model check, worker resolution, the
// CPU switch from TROVEX_FORCE_CPU, then the start with its one CPU retry.
Result<std::unique_ptr<GemmaWorkerSession>> start_embedding_runtime(std::filesystem::path model_dir,
                                                                     std::filesystem::path embedding_worker,
                                                                     unsigned cpu_threads, bool query_role);
// The same with pins and deadlines of the caller's choosing, and the CPU
// switch given rather than read from the environment.
Result<std::unique_ptr<GemmaWorkerSession>> start_embedding_runtime(std::filesystem::path model_dir,
                                                                     std::filesystem::path embedding_worker,
                                                                     unsigned cpu_threads, bool query_role,
                                                                     bool force_cpu,
                                                                     const EmbeddingRuntimeOptions& options);

}  // namespace trovex
