// Runs one PDF or DOCX document through the extraction worker program.
#pragma once

#include <atomic>
#include <chrono>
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
  // TimedOut / Failed("{message}")
  std::string debug() const;
  bool operator==(const ExtractionWorkerError&) const = default;
};

// The longest deadline a run accepts (more than zero is required).
inline constexpr std::chrono::nanoseconds kMaxExtractionDeadline = std::chrono::seconds(30);

// Starts the worker, streams the request in, reads and validates the
// response; leaves no process, pipe or thread behind. The worker runs in a
// process group of its own with a 512 MiB address-space limit, no core dumps
// and SIGKILL when the calling thread ends; the whole group is killed and the
// worker reaped before this returns. Once `stop` is set the run ends within
// a few milliseconds as failed with "Document extraction stopped".
std::expected<ExtractionResponse, ExtractionWorkerError> run_extraction_worker(
    const ExtractionWorker& worker, RequestHeader header, std::string payload,
    const std::atomic<bool>* stop = nullptr);

}  // namespace trovex
