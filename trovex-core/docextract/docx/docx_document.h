// DOCX documents: the main part read from the ZIP container under its caps
// and walked as WordprocessingML paragraphs.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "trovex-core/protocol/passage.h"

namespace trovex::docx {

Result<std::vector<DocumentPassage>> extract_docx(std::string_view bytes);

// The paragraph walk over the main part's XML text (valid UTF-8).
Result<std::vector<DocumentPassage>> extract_paragraphs(std::string_view xml);

}  // namespace trovex::docx
