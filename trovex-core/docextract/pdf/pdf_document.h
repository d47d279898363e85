// PDF documents: load, encryption and page checks, page texts under the
// text budget.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "trovex-core/protocol/passage.h"

namespace trovex::pdf {

Result<std::vector<DocumentPassage>> extract_pdf(std::string_view bytes);

}  // namespace trovex::pdf
