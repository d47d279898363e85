// Records of the extraction worker protocol, shared by trovex and the worker.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "trovex-core/protocol/passage.h"

namespace trovex {

enum class ExtractionFormat { kPdf, kDocx };

struct RequestHeader {
  std::uint32_t version = 1;
  ExtractionFormat format = ExtractionFormat::kPdf;
  std::uint64_t input_bytes = 0;
  // Kept as text, so comparison is exact: validation accepts just 64 lower-case hex digits, and
  // the same digest in capitals is refused.
  std::string input_sha256;
  bool operator==(const RequestHeader&) const = default;
};

struct Extracted {
  std::vector<DocumentPassage> passages;
  bool operator==(const Extracted&) const = default;
};
struct Rejected {
  std::string reason;
  bool operator==(const Rejected&) const = default;
};
using ExtractionOutcome = std::variant<Extracted, Rejected>;

struct ExtractionResponse {
  std::uint32_t version = 1;
  std::string input_sha256;
  // Extracted comes first in the variant, so a default-built response holds an extraction with no
  // passages, a list that validation accepts, and not a rejection.
  ExtractionOutcome outcome;
  bool operator==(const ExtractionResponse&) const = default;
};

}  // namespace trovex
