#include "trovex-core/docextract/extract_document.h"

namespace trovex {

Result<std::vector<DocumentPassage>> extract_document(ExtractionFormat format,
                                                      std::string_view bytes) {
  (void)format;
  if (bytes.size() > kDocumentInputLimit)
    return failf("document input exceeds {} bytes", kDocumentInputLimit);
  return fail("document extraction is not available yet");
}

}  // namespace trovex
