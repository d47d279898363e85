// The lexical search as first written: every lane and the best-passage step
// as one plain statement each, snippets computed inside the lanes. It is kept
// as the reference the faster plans of lexical_search are checked against.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "trovex-core/database/index_handle.h"
#include "trovex-core/search/types.h"

namespace trovex::testing {

Result<std::vector<SearchHit>> reference_lexical_search(IndexHandle& index, std::string_view query,
                                                        std::uint64_t limit, const SearchFilters& filters);

}  // namespace trovex::testing
