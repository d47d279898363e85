#include "trovex-core/worker_client/worker_client.h"

namespace trovex {

std::string ExtractionWorkerError::display() const {
  if (kind == Kind::kTimedOut) return "Document extraction timed out";
  return "Document extraction failed: " + message;
}

// Placeholder until the worker client lands: every document fails extraction.
std::expected<ExtractionResponse, ExtractionWorkerError> run_extraction_worker(
    const ExtractionWorker&, RequestHeader, std::string) {
  return std::unexpected(ExtractionWorkerError{ExtractionWorkerError::Kind::kFailed, "worker client unavailable"});
}

}  // namespace trovex
