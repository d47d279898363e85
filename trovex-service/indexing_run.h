// One semantic indexing run: the rebuild lock, the staging generation
// prepared or resumed, every source planned, text (and media) embedded or
// reused, and the generation activated in one transaction at the end. Until
// then the previously active generation stays in use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "trovex-core/protocol/semantic_records.h"
#include "trovex-media/fingerprint.h"
#include "trovex-media/media_policy.h"
#include "trovex-media/media_tools.h"
#include "trovex-service/activation.h"
#include "trovex-service/lib.h"

namespace trovex {

// What the phases of one run fill in.
struct IndexingRun {
  SemanticIndexReport report;
  // Every task the text and media phases started, in the order met.
  std::vector<std::string> task_keys;
  // One per media file completed in this run, in file order.
  std::vector<media::MediaFingerprint> media_fingerprints;
  // Taken when a file's first passage was met.
  DocumentFingerprints document_fingerprints;
};

// Text passages and media files under `policy`.
Result<SemanticIndexReport> build_semantic_generation(HybridSearchService& service, const media::MediaTools& tools,
                                                      const media::MediaPolicy& policy);

// Text passages only; no media file is planned, probed or embedded.
Result<SemanticIndexReport> rebuild_text_generation(HybridSearchService& service);

}  // namespace trovex
