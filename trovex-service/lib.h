// The hybrid search service: the lexical index, the semantic store on a
// second connection to the same file, the generation fingerprint searches and
// runs work under, and the embedding provider it owns.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "trovex-core/database/index_handle.h"
#include "trovex-media/media_policy.h"
#include "trovex-semantic/embedding_provider.h"
#include "trovex-service/query_cache.h"
#include "trovex-service/source_task.h"
#include "trovex-service/store.h"

namespace trovex {

// Used by one thread at a time: a search, a warm-up or an indexing run holds
// it exclusively.
struct HybridSearchService {
  IndexHandle index;
  SemanticStore store;
  // The active generation's own fingerprint when it matches the base one,
  // else the base; an indexing run puts its run fingerprint here while it
  // lasts.
  std::string fingerprint;
  // Dropping it ends the embedding worker.
  std::unique_ptr<EmbeddingProvider> provider;
  QueryEmbeddingCache query_cache;
};

// Every source task of the current corpus under the service's fingerprint:
// text passages, then (with a policy) media files.
Result<std::vector<SourceTask>> plan_source_tasks(HybridSearchService& service,
                                                  const std::optional<media::MediaPolicy>& policy);

}  // namespace trovex
