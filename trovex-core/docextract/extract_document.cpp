/*
 * Checks the input size, then sends kPdf to the PDF extractor and any other format to the DOCX
 * one, turning standard exceptions into error results.
 */
#include "trovex-core/docextract/extract_document.h"

#include <exception>

#include "trovex-core/docextract/docx/docx_document.h"
#include "trovex-core/docextract/pdf/pdf_document.h"

namespace trovex {

Result<std::vector<DocumentPassage>> extract_document(ExtractionFormat format, std::string_view bytes) {
  if (bytes.size() > kDocumentInputLimit) return failf("document input exceeds {} bytes", kDocumentInputLimit);
  try {
    return format == ExtractionFormat::kPdf ? pdf::extract_pdf(bytes) : docx::extract_docx(bytes);
  } catch (const std::bad_alloc&) {
    // std::bad_alloc derives from std::exception, so its handler has to come first.
    return fail("document extraction ran out of memory");
  } catch (const std::exception& e) {
    return fail(std::string("document extraction failed: ") + e.what());
  }
}

}  // namespace trovex
