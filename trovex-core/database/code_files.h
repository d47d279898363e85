// Which files are source code: one vocabulary, tested in memory on a path and
// in SQL as a condition over the `files` table.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>

namespace trovex {

// In the order they appear in the SQL condition.
inline constexpr std::array<std::string_view, 74> kCodeExtensions = {
    "rs",    "py",    "pyi",  "js",    "jsx",    "mjs",     "cjs",  "ts",    "tsx",  "mts",
    "cts",   "c",     "h",    "cpp",   "cc",     "cxx",     "hpp",  "hxx",   "hh",   "go",
    "java",  "kt",    "kts",  "cs",    "swift",  "m",       "mm",   "rb",    "php",  "phtml",
    "scala", "sc",    "sql",  "sh",    "bash",   "zsh",     "fish", "ps1",   "psm1", "psd1",
    "bat",   "cmd",   "lua",  "r",     "pl",     "pm",      "ex",   "exs",   "erl",  "hrl",
    "hs",    "lhs",   "clj",  "cljs",  "cljc",   "dart",    "vue",  "svelte", "graphql", "gql",
    "tf",    "tfvars", "proto", "zig", "vb",     "vbs",     "f",    "for",   "f90",  "f95",
    "f03",   "pas",   "d",    "cmake",
};

inline constexpr std::array<std::string_view, 5> kCodeFileNames = {
    "makefile", "gnumakefile", "dockerfile", "cmakelists.txt", "justfile",
};

// Whether the file at `path` is source code, by its extension or its whole
// name, compared case-insensitively for ASCII letters only. Pure: never
// touches the file system.
bool is_code_file(const std::filesystem::path& path);

// The SQL condition selecting code files from `files` under the alias `f`:
// "(f.extension IN (...) OR lower(f.filename) IN (...))". Built once; the
// text stays valid for the rest of the process.
std::string_view code_file_sql_filter();

}  // namespace trovex
