// Staging generations: prepared (created or resumed) once per run, their task
// list rebuilt from the run's planned tasks, and reconciled with the run's
// current tasks before activation.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "trovex-service/source_task.h"
#include "trovex-service/store.h"

namespace trovex {

inline constexpr std::size_t kMaxFingerprintBytes = 4096;

struct PreparedGeneration {
  std::int64_t id = 0;
  bool resumed = false;
};

// Resumes the newest unfinished staging generation of this fingerprint and
// dimensions (or creates one), deletes every other generation but the active
// one, and turns unfinished or miscounted work back into 'pending'.
Result<PreparedGeneration> prepare_incremental_generation(SemanticStore& store, std::string_view fingerprint,
                                                          const RebuildLock& lock);

// Rebuilds the staging generation's tasks from the planned ones: a planned
// task keeps (a copy of) the chunks of a completed task with equal digests and
// policy, preferring the one under its own key; every other task and chunk is
// dropped. Refused when the corpus revision moved past `start_revision`.
Status discover_and_prune_tasks(SemanticStore& store, std::int64_t generation, std::span<const SourceTask> planned,
                                std::int64_t start_revision);

// Drops every task, chunk and media error that belongs to none of the run's
// current tasks and stamps the generation with `start_revision`.
Status reconcile_current_tasks(SemanticStore& store, std::int64_t generation, std::span<const std::string> task_keys,
                               std::int64_t start_revision);

}  // namespace trovex
