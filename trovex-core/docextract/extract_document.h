// Text extraction of PDF and DOCX documents, run only inside the extraction
// worker program: every resource is capped before it is used and every
// structural surprise is an error value, never a partial result.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "trovex-core/protocol/passage.h"
#include "trovex-core/protocol/records.h"

namespace trovex {

// Limits of one extraction.
inline constexpr std::size_t kDocumentInputLimit = 33'554'432;       // both formats
inline constexpr std::size_t kPdfStreamLimit = 4'194'304;            // decompressed, per stream
inline constexpr std::size_t kPdfPageLimit = 1'000;
inline constexpr std::size_t kExtractedTextLimit = 2'097'152;        // running total, both formats
inline constexpr std::size_t kDocxEntryLimit = 10'000;               // archive entries
inline constexpr std::size_t kDocxMainPartLimit = 8'388'608;         // word/document.xml
inline constexpr std::size_t kDocxNestingLimit = 128;                // open elements, root is 1
inline constexpr std::size_t kDocxParagraphLimit = 10'000;

// Turns the bytes of one document into its passages in document order: one
// per non-blank PDF page (kind "page", the page number) or per non-blank
// WordprocessingML paragraph (kind "paragraph", its ordinal among all
// paragraphs). Blank pages and paragraphs give no passage but keep their
// numbers. Pure: reads only its arguments, holds no state, any thread.
Result<std::vector<DocumentPassage>> extract_document(ExtractionFormat format,
                                                      std::string_view bytes);

}  // namespace trovex
