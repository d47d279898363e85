// The bodies of the three tools. Each runs on the body thread while the
// caller holds the permit: checks that need no state first, then the state
// lock (only tried), then the work. Their error values' top messages become
// tool errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "trovex-cli/json_output.h"
#include "trovex-cli/mcp/admission.h"
#include "trovex-cli/mcp/source_handles.h"
#include "trovex-core/database/index_handle.h"
#include "trovex-core/search/search_request.h"
#include "trovex-service/lib.h"

namespace trovex::mcp {

// What the tool bodies share, behind the state lock. The server's own index
// handle serves every tool in either mode.
struct McpState {
  IndexHandle index_handle;
  SourceHandleRegistry source_handles;
  // The semantic side, with a second handle on the same index and the
  // embedding worker; its presence is what makes the mode "hybrid".
  std::optional<HybridSearchService> semantic;

  SearchMode mode() const { return semantic ? SearchMode::kHybrid : SearchMode::kLexicalOnly; }
};

using McpStateLock = StateLock<McpState>;

struct SearchInput {
  std::string query;
  std::uint16_t limit = 10;
  std::optional<std::string> folder;
  bool code_only = false;
  std::optional<std::string> extension;
  std::optional<std::uint64_t> min_size;
  std::optional<std::uint64_t> max_size;
  std::optional<std::uint32_t> min_duration_ms;
  std::optional<std::uint32_t> max_duration_ms;
  std::optional<std::int64_t> modified_after_ms;
  std::optional<std::int64_t> modified_before_ms;
};

struct SourceInput {
  std::string handle;
};

inline constexpr std::size_t kMaxToolQueryBytes = 4096;
inline constexpr std::uint16_t kMaxToolResults = 100;
inline constexpr std::size_t kMaxFolderFilterBytes = 32'768;
inline constexpr std::size_t kMaxExtensionFilterBytes = 32;
inline constexpr std::size_t kMaxSnippetChars = 8'192;
inline constexpr std::size_t kMaxSourceHandleBytes = 64;
inline constexpr std::size_t kMaxSourceChars = 4'096;

// Busy texts: the permit refused, and the state lock held or broken.
struct BusyTexts {
  std::string_view permit;
  std::string_view lock;
};
inline constexpr BusyTexts kSearchBusy{"Search worker busy; retry after active call",
                                       "Search worker busy; retry after the active request finishes"};
inline constexpr BusyTexts kReadSourceBusy{"Search worker busy; retry later", "Search worker busy"};
inline constexpr BusyTexts kStatsBusy{"Search worker busy; retry after active call", "Search worker busy; retry later"};

// Folder filters must name local paths: network shares ("\\server", "//host")
// and the device forms ("\??\", "\device\", any case) are refused.
Status check_local_folder(std::string_view folder);

// One hit value of a search result: the snippet cut to 8,192 characters with
// `snippet_truncated`, and a `source_handle` when the hit names a page, line
// or paragraph of a file still in the index.
Status shape_search_hit(JsonValue& hit, McpState& state);

Result<JsonValue> run_search(const SearchInput& input, McpStateLock& state);
Result<JsonValue> run_read_source(const SourceInput& input, McpStateLock& state);
Result<JsonValue> run_stats(McpStateLock& state);

}  // namespace trovex::mcp
