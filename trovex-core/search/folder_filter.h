// The folder filter as a prefix of stored `files.path` values. Every search
// side (lexical lanes, semantic eligibility) must use this one function so
// they agree on which files lie under a folder.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace trovex {

// The canonical form of `folder` (every link resolved; the folder must
// exist) as text, trailing "/" removed and one "/" appended: "/a/b/" for
// "/a/b", "/a/b/" and a link to it; "/" stays "/". A failure of the
// canonical-path operation is returned unchanged.
Result<std::string> folder_filter_prefix(const std::filesystem::path& folder);

}  // namespace trovex
