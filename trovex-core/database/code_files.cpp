#include "trovex-core/database/code_files.h"

#include <algorithm>
#include <string>

#include "base/text.h"

namespace trovex {

namespace {

template <std::size_t N>
bool contains_ascii_folded(const std::array<std::string_view, N>& entries, std::string_view value) {
  // Entries are lower case, so folding only `value` is enough.
  return std::ranges::any_of(entries, [&](std::string_view entry) { return ascii_iequals(entry, value); });
}

template <std::size_t N>
void append_quoted_list(std::string& out, const std::array<std::string_view, N>& entries) {
  // The entries hold no quote characters, so they need no escaping.
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += ',';
    out += '\'';
    out += entries[i];
    out += '\'';
  }
}

std::string build_code_file_sql_filter() {
  std::string out = "(f.extension IN (";
  append_quoted_list(out, kCodeExtensions);
  out += ") OR lower(f.filename) IN (";
  append_quoted_list(out, kCodeFileNames);
  out += "))";
  return out;
}

}  // namespace

bool is_code_file(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  // The extension follows the last dot; a leading dot alone starts a hidden
  // name, not an extension, and "report." has an empty one.
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) {
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    if (!extension.empty() && contains_ascii_folded(kCodeExtensions, extension)) return true;
  }
  return contains_ascii_folded(kCodeFileNames, name);
}

std::string_view code_file_sql_filter() {
  static const std::string filter = build_code_file_sql_filter();
  return filter;
}

}  // namespace trovex
