// The lexical suites run once more through this opening: every index they
// open also carries the semantic schema, so that reconciliation fires the
// semantic triggers on `files` as it does once semantic indexing was used.
#include <filesystem>

#include "trovex-core/database/index_handle.h"
#include "trovex-service/store.h"

namespace trovex {

Result<IndexHandle> open_search_database_carrying_semantic_schema(const std::filesystem::path& path) {
  IndexHandle index = TROVEX_TRY(open_search_database(path));
  if (!index.database_path) {
    // An in-memory index has no second connection: the schema goes onto its
    // own one.
    TROVEX_TRY(in_store_transaction(index.connection, BeginMode::kImmediate,
                                    [&] { return create_or_migrate_semantic_schema(index.connection); }));
    return index;
  }
  TROVEX_TRY(open_semantic_store(path, 768));
  return index;
}

}  // namespace trovex
