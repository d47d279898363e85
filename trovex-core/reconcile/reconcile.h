// Folder reconciliation: brings the index in line with what one root folder
// holds, in one transaction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sqlite.h"
#include "trovex-core/database/index_handle.h"
#include "trovex-core/reconcile/directory_walk.h"

namespace trovex {

struct ExclusionRules {
  // Directory names not walked, compared ASCII case-insensitively with a
  // directory's own name below the walked scope.
  std::vector<std::string> excluded_names;
  // Absolute, normalised path prefixes not walked.
  std::vector<std::filesystem::path> excluded_paths;
};

// ".git", "node_modules", "target"; no paths.
ExclusionRules default_exclusion_rules();

struct ReconciliationSummary {
  std::uint64_t discovered = 0;
  std::uint64_t indexed = 0;
  std::uint64_t removed = 0;
  std::uint64_t skipped = 0;  // written files without a passage list
  std::uint64_t unchanged = 0;
  std::uint64_t extraction_failures = 0;
  bool operator==(const ReconciliationSummary&) const = default;
};

// The path's components re-rendered: the root as "/", names joined by one "/".
std::filesystem::path render_path_components(const std::filesystem::path& path);

// Fails with "Path must be absolute and component-normalized" unless the path
// is absolute, has no "." or ".." component and renders back to itself.
Status check_normalized_absolute_path(const std::filesystem::path& path);

// The next walk entry the rules admit; a refused directory is not descended.
Result<std::optional<WalkEntry>> next_included_entry(DirectoryWalk& walk, const ExclusionRules& rules);

// "COMMIT"; when the connection is still inside the transaction afterwards,
// "ROLLBACK" (its failure ignored). Returns the commit's result.
Status commit_index_transaction(sql::Connection& connection);

// Walks each scope (folders or files inside `root`, not overlapping), writes
// the rows of new and changed files with their passages, removes the rows of
// the root's files that are gone or excluded, and commits once. Any failure
// rolls the whole run back. The name-frequency cache is emptied after the
// commit.
Result<ReconciliationSummary> reconcile_index(IndexHandle& handle, const std::filesystem::path& root,
                                              const std::vector<std::filesystem::path>& scopes,
                                              const ExclusionRules& rules);

}  // namespace trovex
