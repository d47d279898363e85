/*
 * Turns folder and extension filters into comparable text; the closing slash keeps the prefix
 * "/a/b/" from also selecting files under "/a/bc".
 */
#include "trovex-core/search/folder_filter.h"

#include "base/platform/fs.h"
#include "base/text.h"

namespace trovex {

Result<std::string> folder_filter_prefix(const std::filesystem::path& folder) {
  const auto canonical = TROVEX_TRY(platform::canonicalize(folder));
  std::string prefix = path_to_text(canonical);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  prefix += '/';
  return prefix;
}

std::string normalize_extension_filter(std::string_view extension) {
  const auto first = extension.find_first_not_of('.');
  // The npos case must be caught, since substr would throw for a start beyond the text.
  return ascii_lower(first == std::string_view::npos ? std::string_view() : extension.substr(first));
}

}  // namespace trovex
