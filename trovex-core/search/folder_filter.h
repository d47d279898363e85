// The folder and extension filters in the form stored `files` values are
// compared with. Every search side (lexical lanes, semantic eligibility) must
// use these functions so they agree on which files a filter selects.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trovex {

// The canonical form of `folder` (every link resolved; the folder must
// exist) as text, trailing "/" removed and one "/" appended: "/a/b/" for
// "/a/b", "/a/b/" and a link to it; "/" stays "/". A failure of the
// canonical-path operation is returned unchanged.
Result<std::string> folder_filter_prefix(const std::filesystem::path& folder);

// Leading "." characters removed, ASCII letters lower-cased: ".TXT" and
// "..Txt" give "txt", a lone "." the empty extension.
std::string normalize_extension_filter(std::string_view extension);

}  // namespace trovex
