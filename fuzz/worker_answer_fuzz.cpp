// The embedding worker's lines as the client decodes them: the handshake
// record, returned vectors and windows. Beyond not crashing, vectors that
// pass must be 768 finite floats of unit length.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "trovex-semantic/worker_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = trovex::json::parse_strict(text, trovex::kMaxWorkerJsonDepth);
  if (!value) return 0;
  (void)trovex::decode_worker_info(*value);
  (void)trovex::decode_text_windows(*value);
  for (std::size_t expected = 1; expected <= 2; ++expected) {
    auto vectors = trovex::validate_embedding_batch(*value, expected);
    if (!vectors) continue;
    if (vectors->size() != expected) std::abort();
    for (const auto& vector : *vectors) {
      if (vector.size() != trovex::kEmbeddingDimensions) std::abort();
      double sum = 0;
      for (const float v : vector) {
        if (!std::isfinite(v)) std::abort();
        sum += double{v} * v;
      }
      if (std::fabs(std::sqrt(sum) - 1.0) > 1e-3) std::abort();
    }
  }
  return 0;
}
