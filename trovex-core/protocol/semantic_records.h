// Records of the semantic side that the command line and the MCP tools write
// out: the embedding worker's self-description and the report of one
// semantic indexing run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trovex {

struct WorkerInfo {
  bool ready = false;
  std::string model;
  std::uint64_t dimensions = 0;
  std::string device;
  std::uint64_t threads = 0;
  std::string runtime;
  bool media_supported = false;
  bool code_query_supported = false;
  std::string role;
  std::uint64_t context_tokens = 0;
};

// One media file that failed during a semantic build.
struct MediaFailure {
  std::string path;
  std::string message;  // at most 2,048 characters
};

struct SemanticIndexReport {
  // At most this many failures are listed; `media_failures` counts them all.
  static constexpr std::size_t kMaxListedFailures = 1000;
  static constexpr std::size_t kMaxFailureMessageChars = 2048;

  std::uint64_t media_files = 0;
  std::uint64_t media_failures = 0;
  std::vector<MediaFailure> failures;
  std::uint64_t passages = 0;
  std::uint64_t chunks = 0;
  std::int64_t generation = 0;
  std::string model_fingerprint;
  std::uint64_t reused_sources = 0;
  std::uint64_t reused_chunks = 0;
  std::uint64_t encoded_sources = 0;
  std::uint64_t document_inference_calls = 0;
  std::uint64_t image_inference_calls = 0;
  std::uint64_t audio_inference_calls = 0;
  bool resumed = false;
};

}  // namespace trovex
