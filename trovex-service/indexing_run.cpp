/*
 * Drives a whole indexing run as one fixed sequence: lock, prepare the generation, plan, embed
 * text, embed media if asked, reconcile the tasks and activate. Both public entries differ only in
 * the fingerprint and in whether a media policy is given. The phases communicate through the
 * IndexingRun they fill in, whose task keys and file fingerprints feed the last two steps. Any
 * failing step ends the run before activation.
 */
#include "trovex-service/indexing_run.h"

#include <optional>
#include <utility>

#include "trovex-service/fingerprint.h"
#include "trovex-service/media_indexing.h"
#include "trovex-service/planning.h"
#include "trovex-service/store/incremental.h"
#include "trovex-service/store/tasks.h"
#include "trovex-service/text_indexing.h"

namespace trovex {

namespace {

// The run's fingerprint replaces the service's while the run lasts: the
// phases read their tasks' policy from there. Put back on every way out.
class RunFingerprint {
 public:
  RunFingerprint(HybridSearchService& service, std::string fingerprint)
      : service_(service), previous_(std::exchange(service.fingerprint, std::move(fingerprint))) {}
  RunFingerprint(const RunFingerprint&) = delete;
  RunFingerprint& operator=(const RunFingerprint&) = delete;
  ~RunFingerprint() { service_.fingerprint = std::move(previous_); }

 private:
  HybridSearchService& service_;
  std::string previous_;
};

// The tools are dereferenced only when a policy is present, so the two must be set together.
struct RunPhases {
  std::optional<media::MediaPolicy> policy;  // absent: text only
  const media::MediaTools* tools = nullptr;
};

Result<SemanticIndexReport> run_indexing(HybridSearchService& service, std::string fingerprint,
                                         const RunPhases& phases) {
  SemanticStore& store = service.store;
  // Held to the very end, activation included; released on every way out.
  const RebuildLock lock = TROVEX_TRY(acquire_rebuild_lock(store));
  const PreparedGeneration generation = TROVEX_TRY(prepare_incremental_generation(store, fingerprint, lock));
  // Read before planning and handed to discovery, reconciliation and activation alike, so all
  // three work from the same corpus revision.
  const std::int64_t start_revision = TROVEX_TRY(read_corpus_revision(store));

  IndexingRun run;
  run.report.generation = generation.id;
  run.report.resumed = generation.resumed;
  run.report.model_fingerprint = fingerprint;
  // Moves the string, so the steps that need it by name come first. Declared after the lock, it is
  // destroyed earlier, and the service gets its old fingerprint back while the lock is still held.
  const RunFingerprint installed(service, std::move(fingerprint));

  {
    // The block frees the full task list before the long embedding phases begin.
    const std::vector<SourceTask> planned = TROVEX_TRY(plan_source_tasks(service, phases.policy));
    TROVEX_TRY(discover_and_prune_tasks(store, generation.id, planned, start_revision));
  }
  TROVEX_TRY(index_text_sources(service, generation.id, run));
  if (phases.policy) TROVEX_TRY(index_media_sources(service, generation.id, run, *phases.tools, *phases.policy));
  // Needs the keys of both phases, so it can only follow them.
  TROVEX_TRY(reconcile_current_tasks(store, generation.id, run.task_keys, start_revision));
  TROVEX_TRY(activate_generation(store, generation.id, start_revision, run.media_fingerprints,
                                 run.document_fingerprints));
  return std::move(run.report);
}

// Built afresh from the provider, because the service's own fingerprint may already be a variant
// with a suffix.
std::string base_fingerprint(const HybridSearchService& service) {
  return format_generation_fingerprint(service.provider->embedder_identity());
}

}  // namespace

Result<SemanticIndexReport> build_semantic_generation(HybridSearchService& service, const media::MediaTools& tools,
                                                      const media::MediaPolicy& policy) {
  return run_indexing(service, format_media_run_fingerprint(base_fingerprint(service), policy),
                      RunPhases{policy, &tools});
}

Result<SemanticIndexReport> rebuild_text_generation(HybridSearchService& service) {
  return run_indexing(service, format_text_only_fingerprint(base_fingerprint(service)), RunPhases{});
}

}  // namespace trovex
