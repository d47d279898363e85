// Runs one PDF or DOCX document through the extraction worker program.
#pragma once

#include <expected>
#include <string>

#include "trovex-core/database/index_handle.h"
#include "trovex-core/protocol/records.h"

namespace trovex {

struct ExtractionWorkerError {
  enum class Kind { kTimedOut, kFailed };
  Kind kind = Kind::kFailed;
  std::string message;  // for kFailed
  // "Document extraction timed out" / "Document extraction failed: {message}"
  std::string display() const;
};

// Starts the worker, streams the request in, reads and validates the
// response; leaves no process, pipe or thread behind.
std::expected<ExtractionResponse, ExtractionWorkerError> run_extraction_worker(
    const ExtractionWorker& worker, RequestHeader header, std::string payload);

}  // namespace trovex
