/*
 * Passes on the service's current fingerprint, so during an indexing run the tasks carry that
 * run's fingerprint.
 */
#include "trovex-service/lib.h"

#include "trovex-service/planning.h"

namespace trovex {

Result<std::vector<SourceTask>> plan_source_tasks(HybridSearchService& service,
                                                  const std::optional<media::MediaPolicy>& policy) {
  return plan_source_tasks(service.index, service.store, service.fingerprint, policy);
}

}  // namespace trovex
