// PDF text extraction as the worker runs it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "trovex-core/docextract/extract_document.h"

// The whole input is the document, with no selector byte. Passages and errors are both accepted,
// so only a crash, hang or sanitizer report counts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto passages = trovex::extract_document(trovex::ExtractionFormat::kPdf,
                                           std::string_view(reinterpret_cast<const char*>(data), size));
  (void)passages;
  return 0;
}
