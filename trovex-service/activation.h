// Turning a finished staging generation into the active one: proof that it
// is complete and that its sources did not change, its graph built and
// stored with its checksum, and the switch in one write transaction.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "base/error.h"
#include "trovex-media/fingerprint.h"
#include "trovex-service/store.h"

namespace trovex {

// Document fingerprints of a run, by the file's path as stored in `files`.
using DocumentFingerprints = std::map<std::string, media::MediaFingerprint>;

// Every task is 'done' with its exact chunk count or 'failed' without
// chunks, and every chunk belongs to a 'done' task. Reads only.
Status check_generation_complete(sql::Connection& connection, std::int64_t generation);

// Builds and saves the generation's graph, proves every recorded source
// unchanged, then (while the corpus is still at `expected_revision`) stores
// the graph, makes the generation active and deletes every other one. On
// success the graph is the store's cached graph and stays registered.
Status activate_generation(SemanticStore& store, std::int64_t generation, std::int64_t expected_revision,
                           std::span<const media::MediaFingerprint> media_fingerprints,
                           const DocumentFingerprints& document_fingerprints);

}  // namespace trovex
